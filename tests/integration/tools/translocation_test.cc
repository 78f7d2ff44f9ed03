// The translocation look-up through the real dlopen/dlsym path: the adapter
// against the stand-in library, a library without the function and no
// library at all.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "linux/translocation/dl_translocation_lookup.h"
#include "scratch.h"

namespace vw {
namespace {

using test::ScratchDir;
using test::writeFile;

constexpr const char* kTranslocated = "/private/var/folders/q/T/AppTranslocation/7F3A/d/Veldway.app";

// Points HOME at a scratch folder for the test, where the library reads the
// user's table, and puts the old value back afterwards.
class TranslocationLookupTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = ::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  void writeTable(const std::string& json) {
    writeFile(home_ / ".veldway-platform/translocation.json", json);
  }

  ScratchDir home_;
  std::optional<std::string> savedHome_;
  DlTranslocationLookup lookup_;
};

TEST_F(TranslocationLookupTest, TableHitGivesTheOriginal) {
  writeTable(std::string(R"({")") + kTranslocated + R"(": "/home/u/Downloads/Veldway.app"})");
  EXPECT_EQ(lookup_.originalPath(VW_TEST_SECURITY_LIB, kTranslocated), "/home/u/Downloads/Veldway.app");
}

TEST_F(TranslocationLookupTest, TableMissOrNoTableIsAbsent) {
  EXPECT_EQ(lookup_.originalPath(VW_TEST_SECURITY_LIB, kTranslocated), std::nullopt);
  writeTable(R"({"/other/AppTranslocation/1/d/Veldway.app": "/home/u/Downloads/Veldway.app"})");
  EXPECT_EQ(lookup_.originalPath(VW_TEST_SECURITY_LIB, kTranslocated), std::nullopt);
}

TEST_F(TranslocationLookupTest, EveryCallSeesTheCurrentTable) {
  // The library is opened on every call and reads the table each time.
  writeTable(std::string(R"({")") + kTranslocated + R"(": "/first/Veldway.app"})");
  EXPECT_EQ(lookup_.originalPath(VW_TEST_SECURITY_LIB, kTranslocated), "/first/Veldway.app");
  writeTable(std::string(R"({")") + kTranslocated + R"(": "/second/Veldway.app"})");
  EXPECT_EQ(lookup_.originalPath(VW_TEST_SECURITY_LIB, kTranslocated), "/second/Veldway.app");
}

TEST_F(TranslocationLookupTest, GarbledTableIsAbsent) {
  writeTable(std::string(R"({")") + kTranslocated + R"(": )");
  EXPECT_EQ(lookup_.originalPath(VW_TEST_SECURITY_LIB, kTranslocated), std::nullopt);
}

TEST_F(TranslocationLookupTest, NoHomeIsAbsent) {
  writeTable(std::string(R"({")") + kTranslocated + R"(": "/first/Veldway.app"})");
  ::unsetenv("HOME");
  EXPECT_EQ(lookup_.originalPath(VW_TEST_SECURITY_LIB, kTranslocated), std::nullopt);
}

TEST_F(TranslocationLookupTest, LibraryWithoutTheFunctionIsAbsent) {
  writeTable(std::string(R"({")") + kTranslocated + R"(": "/home/u/Downloads/Veldway.app"})");
  EXPECT_EQ(lookup_.originalPath(VW_TEST_NO_SYMBOL_LIB, kTranslocated), std::nullopt);
}

TEST_F(TranslocationLookupTest, MissingLibraryIsAbsent) {
  writeTable(std::string(R"({")") + kTranslocated + R"(": "/home/u/Downloads/Veldway.app"})");
  for (const char* library : {"/System/Library/Frameworks/Security.framework/Security",
                              "/nonexistent/libvwsecurity.so", "/etc/hostname", ""}) {
    EXPECT_EQ(lookup_.originalPath(library, kTranslocated), std::nullopt) << library;
  }
}

}  // namespace
}  // namespace vw
