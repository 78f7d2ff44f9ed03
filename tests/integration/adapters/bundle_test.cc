// The bundle adapter on real bundle folders.

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "linux/bundle/linux_bundle.h"
#include "linux/process/posix_process_runner.h"

namespace vw {
namespace {

namespace fs = std::filesystem;

// Path of the child program, given as a macro at build time; the last test copies it into a bundle
// and runs it in its "bundle" mode.
const std::string kChild = VW_ADAPTERS_CHILD;

// Info.plist text for the test bundles. LSMinimumSystemVersion is an integer so that infoValue can
// be checked to give a JSON number.
constexpr const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>dev.quillfern.Veldway</string>
  <key>CFBundleShortVersionString</key><string>1.0.0</string>
  <key>CFBundleExecutable</key><string>Veldway</string>
  <key>LSMinimumSystemVersion</key><integer>13</integer>
</dict>
</plist>
)";

class LinuxBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so after the call pattern holds the name of the
    // directory it created.
    char pattern[] = "/tmp/vw-bundle-XXXXXX";
    // On failure ASSERT_NE ends SetUp here and dir_ stays empty.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates dir_/name with Contents/MacOS inside. An empty info writes no Info.plist at all, which
  // None.app relies on; binary mode keeps binary plist bytes unchanged.
  fs::path makeBundle(const std::string& name, const std::string& info) {
    const fs::path b = dir_ / name;
    fs::create_directories(b / "Contents/MacOS");
    if (!info.empty()) std::ofstream(b / "Contents/Info.plist", std::ios::binary) << info;
    return b;
  }
  fs::path dir_;
};

TEST_F(LinuxBundleTest, InfoValuesOfTheGivenBundle) {
  const fs::path b = makeBundle("Veldway.app", kInfo);
  // The trailing slash is given on purpose: bundlePath is expected without it.
  LinuxBundle bundle(b.string() + "/");
  EXPECT_EQ(bundle.bundlePath(), b.string());
  EXPECT_EQ(bundle.resourcePath(), b.string() + "/Contents/Resources");
  EXPECT_EQ(bundle.bundleIdentifier(), "dev.quillfern.Veldway");
  EXPECT_EQ(bundle.shortVersion(), "1.0.0");
  EXPECT_EQ(bundle.infoValue("LSMinimumSystemVersion"), nlohmann::json(13));
  EXPECT_FALSE(bundle.infoValue("Missing"));

  // Read once: a later change on disk does not show.
  std::ofstream(b / "Contents/Info.plist", std::ios::trunc) << "";
  // Info.plist was emptied just above, so this value can only come from the first read.
  EXPECT_EQ(bundle.bundleIdentifier(), "dev.quillfern.Veldway");
}

TEST_F(LinuxBundleTest, IdentifierOfOtherBundles) {
  LinuxBundle bundle(makeBundle("Veldway.app", kInfo).string());

  // A binary Info.plist reads the same.
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string("dev.quillfern.Other"));
  char* bin = nullptr;
  uint32_t length = 0;
  // plist_to_bin allocates bin. Its bytes are copied by length, since a binary plist may hold NUL
  // bytes, then freed with plist_to_bin_free.
  plist_to_bin(root, &bin, &length);
  const fs::path binary = makeBundle("Binary.app", std::string(bin, length));
  plist_to_bin_free(bin);
  plist_free(root);

  const fs::path noId = makeBundle(
      "NoId.app", R"(<plist version="1.0"><dict><key>CFBundleName</key><string>x</string></dict></plist>)");
  const fs::path numberId = makeBundle(
      "NumberId.app",
      R"(<plist version="1.0"><dict><key>CFBundleIdentifier</key><integer>5</integer></dict></plist>)");
  const fs::path broken = makeBundle("Broken.app", "garbage");
  const fs::path none = makeBundle("None.app", "");

  EXPECT_EQ(bundle.identifierOfBundleAt((dir_ / "Veldway.app").string()), "dev.quillfern.Veldway");
  EXPECT_EQ(bundle.identifierOfBundleAt(binary.string()), "dev.quillfern.Other");
  EXPECT_FALSE(bundle.identifierOfBundleAt(noId.string()));
  // An identifier stored as an integer counts as no identifier; it is not converted.
  EXPECT_FALSE(bundle.identifierOfBundleAt(numberId.string()));
  EXPECT_FALSE(bundle.identifierOfBundleAt(broken.string()));
  EXPECT_FALSE(bundle.identifierOfBundleAt(none.string()));
  EXPECT_FALSE(bundle.identifierOfBundleAt((dir_ / "Missing.app").string()));
}

// The running program finds its bundle from its own executable path.
TEST_F(LinuxBundleTest, RunningExecutableFindsItsBundle) {
  const fs::path b = makeBundle("Veldway.app", kInfo);
  const fs::path exe = b / "Contents/MacOS/Veldway";
  // The copy sits where the plist's CFBundleExecutable "Veldway" points.
  fs::copy_file(kChild, exe);
  // Started through a link, as a launcher might: the real path decides.
  fs::create_symlink(exe, dir_ / "veldway-link");

  SpawnOptions o;
  // The link is spawned, not exe, so the bundle must come from the resolved path.
  o.executable = (dir_ / "veldway-link").string();
  o.args = {"bundle"};
  // Standard output is piped so readAllStdout can collect both printed lines.
  o.out = Stdio::pipe();
  PosixProcessRunner runner;
  SpawnResult r = runner.spawn(o);
  ASSERT_TRUE(r.process) << r.error;
  const std::string out = r.process->readAllStdout();
  EXPECT_EQ(r.process->waitUntilExit(), 0);
  // The printed path is b itself, not dir_, where the link lives.
  EXPECT_EQ(out, b.string() + "\ndev.quillfern.Veldway\n");
}

}  // namespace
}  // namespace vw
