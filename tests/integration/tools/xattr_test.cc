// The extended-attribute stand-in run for real: "-dr com.apple.quarantine"
// clears the mapped Linux attribute from a whole bundle, and nothing else.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scratch.h"
#include "support/e2e.h"

namespace vw::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

constexpr const char* kQuarantine = "user.com.apple.quarantine";

// With a null buffer and size 0, lgetxattr only asks for the value's size, so any result of zero
// or more means the attribute is there. The l- form looks at a link itself rather than at its
// target.
bool hasAttribute(const std::string& path, const char* name = kQuarantine) {
  return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
}

// setxattr follows links, so a path that is a link gets the attribute set on its target. An ASSERT
// inside a void helper returns only from the helper, and the calling test carries on.
void setAttribute(const std::string& path, const char* name = kQuarantine) {
  const std::string value = "0081;6571a2b4;Safari;";
  ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << ": " << errno;
}

// A scratch folder on a file system that keeps user attributes: the system's
// temporary folder, else the build tree, else the home folder.
std::unique_ptr<ScratchDir> scratchWithUserAttributes() {
  // The candidates are tried in order: the temporary folder first, then VW_BUILD_DIR and HOME,
  // each only when it is set and not empty.
  std::vector<std::string> parents{fs::temp_directory_path().string()};
  for (const char* var : {"VW_BUILD_DIR", "HOME"}) {
    if (const std::string value = envOr(var, ""); !value.empty()) parents.push_back(value);
  }
  for (const std::string& parent : parents) {
    std::unique_ptr<ScratchDir> dir;
    try {
      // A parent where no scratch folder can be made is skipped.
      dir = std::make_unique<ScratchDir>(parent);
    } catch (const std::exception&) {
      continue;
    }
    const std::string probe = *dir / "probe";
    writeFile(probe, "");
    // The probe write fails where the file system keeps no user attributes. In that case `dir`
    // goes out of scope and removes its folder before the next parent is tried.
    const bool ok = ::setxattr(probe.c_str(), "user.vw-probe", "1", 1, 0) == 0;
    fs::remove(probe);
    if (ok) return dir;
  }
  // No candidate keeps user attributes; SetUp skips the test on this nullptr.
  return nullptr;
}

class XattrTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratchWithUserAttributes();
    // GTEST_SKIP in SetUp stops SetUp here and skips the test body.
    if (!dir_) GTEST_SKIP() << "no writable file system here keeps user extended attributes";
    bundle_ = *dir_ / "Veldway.app";
    makeBundle(bundle_, "dev.quillfern.Veldway", "Veldway");
    writeFile(bundle_ + "/Contents/Resources/bin/veldwayd", "helper", true);
    writeFile(bundle_ + "/Contents/Resources/Main.html", "<html></html>");
    // An empty folder whose name has a space still has to be visited and cleared.
    fs::create_directories(bundle_ + "/Contents/Resources/empty folder");
    outside_ = *dir_ / "outside.txt";
    writeFile(outside_, "not part of the bundle");
    // Both links lead out of the bundle, so a tool that follows links would clear attributes
    // outside it. A directory link may be made before its target exists, so "elsewhere" is created
    // afterwards.
    fs::create_symlink(outside_, bundle_ + "/Contents/Resources/link-out");
    fs::create_directory_symlink(*dir_ / "elsewhere", bundle_ + "/Contents/Resources/dir-out");
    fs::create_directories(*dir_ / "elsewhere");
    writeFile(*dir_ / "elsewhere/file", "");
  }

  // Every path of the bundle that can carry the attribute (links cannot).
  std::vector<std::string> bundleEntries() const {
    // recursive_directory_iterator leaves out its root and does not descend into directory links,
    // so the root is added by hand and nothing under dir-out is listed.
    std::vector<std::string> out{bundle_};
    for (const auto& e : fs::recursive_directory_iterator(bundle_)) {
      if (!e.is_symlink()) out.push_back(e.path().string());
    }
    return out;
  }

  std::unique_ptr<ScratchDir> dir_;
  std::string bundle_;
  std::string outside_;
};

TEST_F(XattrTest, RecursiveDeleteClearsTheWholeBundleOnly) {
  // Only some entries are quarantined, as after a partial copy: the others
  // must not make the run fail.
  setAttribute(bundle_);
  setAttribute(bundle_ + "/Contents/MacOS/Veldway");
  setAttribute(bundle_ + "/Contents/Resources/empty folder");
  // Main.html carries only another attribute. It has no quarantine attribute to clear, and its own
  // attribute must survive the run.
  setAttribute(bundle_ + "/Contents/Resources/Main.html", "user.com.apple.lastuseddate#PS");
  // The link targets are quarantined so that following a link shows up as a cleared attribute
  // outside the bundle.
  setAttribute(outside_);
  setAttribute(*dir_ / "elsewhere/file");

  const ToolRun run = runTool(VW_TEST_XATTR, {"-dr", "com.apple.quarantine", bundle_});
  EXPECT_EQ(run.status, 0) << run.output;
  // The entries that were never quarantined must not produce a message when -r is given.
  EXPECT_EQ(run.output, "");
  for (const auto& path : bundleEntries()) EXPECT_FALSE(hasAttribute(path)) << path;
  EXPECT_TRUE(hasAttribute(bundle_ + "/Contents/Resources/Main.html", "user.com.apple.lastuseddate#PS"));
  // Links inside the bundle are not followed out of it.
  EXPECT_TRUE(hasAttribute(outside_));
  EXPECT_TRUE(hasAttribute(*dir_ / "elsewhere/file"));
}

TEST_F(XattrTest, SeparateAndReorderedFlagsMeanTheSame) {
  // Each pass sets the attributes again, because the pass before cleared them.
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{{"-rd"}, {"-d", "-r"}}) {
    setAttribute(bundle_);
    setAttribute(bundle_ + "/Contents/Info.plist");
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"com.apple.quarantine", bundle_});
    EXPECT_EQ(runTool(VW_TEST_XATTR, args).status, 0);
    EXPECT_FALSE(hasAttribute(bundle_));
    EXPECT_FALSE(hasAttribute(bundle_ + "/Contents/Info.plist"));
  }
}

TEST_F(XattrTest, WithoutRecursionOnlyTheNamedPathChanges) {
  setAttribute(bundle_);
  setAttribute(bundle_ + "/Contents/Info.plist");
  EXPECT_EQ(runTool(VW_TEST_XATTR, {"-d", "com.apple.quarantine", bundle_}).status, 0);
  EXPECT_FALSE(hasAttribute(bundle_));
  EXPECT_TRUE(hasAttribute(bundle_ + "/Contents/Info.plist"));
}

TEST_F(XattrTest, MissingAttributeFailsOnlyWithoutRecursion) {
  // The bundle root carries no quarantine attribute here. Without -r that gives status 1 and the
  // message, while the same state with -r exits 0.
  const ToolRun single = runTool(VW_TEST_XATTR, {"-d", "com.apple.quarantine", bundle_});
  EXPECT_EQ(single.status, 1);
  EXPECT_THAT(single.output, HasSubstr("No such xattr: com.apple.quarantine"));
  EXPECT_EQ(runTool(VW_TEST_XATTR, {"-dr", "com.apple.quarantine", bundle_}).status, 0);
}

TEST_F(XattrTest, AnyNameMapsToTheUserNamespace) {
  setAttribute(bundle_, "user.org.example.flag");
  // The quarantine attribute is set as well, to show that deleting another name leaves it in
  // place.
  setAttribute(bundle_);
  EXPECT_EQ(runTool(VW_TEST_XATTR, {"-dr", "org.example.flag", bundle_}).status, 0);
  EXPECT_FALSE(hasAttribute(bundle_, "user.org.example.flag"));
  EXPECT_TRUE(hasAttribute(bundle_));
}

TEST_F(XattrTest, MissingPathFailsButOthersAreStillCleared) {
  setAttribute(bundle_);
  // The missing path comes first, and the tool still goes on to clear the bundle after it. The
  // exit status is 1 and the message names the missing path.
  const ToolRun run = runTool(VW_TEST_XATTR, {"-dr", "com.apple.quarantine", *dir_ / "Nope.app", bundle_});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr("Nope.app"));
  EXPECT_FALSE(hasAttribute(bundle_));
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int status;
};

class XattrUsageTest : public testing::TestWithParam<UsageCase> {};

TEST_P(XattrUsageTest, ExitStatus) {
  EXPECT_EQ(runTool(VW_TEST_XATTR, GetParam().args).status, GetParam().status);
}

// Usage errors are expected to end with 64, and -h with 0. The lambda turns each case's name into
// the test's suffix.
INSTANTIATE_TEST_SUITE_P(Arguments, XattrUsageTest,
                         testing::Values(UsageCase{"NoArguments", {}, 64},
                                         UsageCase{"NoFile", {"-dr", "com.apple.quarantine"}, 64},
                                         UsageCase{"NoDelete", {"-r", "com.apple.quarantine", "/tmp"}, 64},
                                         UsageCase{"WriteIsNotSupported", {"-w", "a", "b", "/tmp"}, 64},
                                         UsageCase{"EmptyName", {"-d", "", "/tmp"}, 64},
                                         UsageCase{"Help", {"-h"}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw::test
