#include "app/volume_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "support/fake_application.h"
#include "support/fake_bundle.h"
#include "support/fake_http.h"
#include "support/fake_process.h"
#include "support/fakes.h"
#include "support/memory_files.h"
#include "support/virtual_time.h"

namespace vw {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOnVolume = "/Volumes/Veldway/Veldway.app";
constexpr const char* kInstalled = "/Applications/Veldway.app";

// A copy on a volume, relocated on fakes; its tools are real files, since the
// private copy of them is made on the real disk.
class VolumeToolsTest : public ::testing::Test {
 protected:
  VolumeToolsTest() {
    platform_.executor = &time_;
    platform_.clock = &time_;
    platform_.http = &http_;
    platform_.defaults = &defaults_;
    platform_.log = &log_;
    platform_.bundle = &bundle_;
    platform_.processes = &processes_;
    platform_.processTable = &processTable_;
    platform_.files = &files_;
    relocate_.connect(helper_, application_);

    // The tools the copy ships; only their files matter here.
    tools_ = fs::temp_directory_path() / ("vw-volume-tools-" + std::to_string(::getpid()));
    fs::create_directories(tools_);
    for (const char* tool : {"codesign", "xattr"}) std::ofstream(tools_ / tool) << "#!/bin/sh\n";
    platform_.paths.codesign = (tools_ / "codesign").string();
    platform_.paths.xattr = (tools_ / "xattr").string();
    platform_.paths.open = std::string(kOnVolume) + "/Contents/Resources/platform/bin/open";
    ownOpen_ = platform_.paths.open;

    files_.addDirectory("/Applications");
    files_.addFile(std::string(kOnVolume) + "/Contents/Info.plist", "new");
  }
  ~VolumeToolsTest() override {
    std::error_code ec;
    fs::remove_all(tools_, ec);
  }

  // The tools as the relocation will run them, once VolumeTools has
  // re-pointed them.
  void toolsSucceed() {
    processes_.exits(platform_.paths.codesign, 0);
    processes_.exits(platform_.paths.xattr, 0);
    processes_.exits(platform_.paths.sh, 0);
  }
  void offerAndRun() {
    relocate_.offerIfNeeded();
    time_.runUntilIdle();
  }
  // The open tool named in the relaunch script, or empty when none ran.
  std::string relaunchedWith() const {
    const auto runs = processes_.argsOf(platform_.paths.sh);
    if (runs.empty()) return {};
    return runs.back().at(1);
  }

  test::VirtualTime time_;
  test::FakeHttp http_{time_};
  test::InMemoryDefaults defaults_;
  test::RecordingLog log_;
  test::FakeBundle bundle_{kOnVolume, "2.0"};
  test::FakeProcessRunner processes_;
  test::FakeProcessTable processTable_;
  test::MemoryFileSystem files_{"/Users/tester"};
  test::FakeApplication application_;
  Platform platform_;
  VeldwayRelocate relocate_{platform_};
  VeldwayHelper helper_{platform_, relocate_};
  fs::path tools_;
  std::string ownOpen_;
};

TEST_F(VolumeToolsTest, ChecksRunFromAPrivateCopyAndTheOwnOpenToolStaysUntilTheInstallSucceeded) {
  VolumeTools volumeTools(kOnVolume, relocate_, platform_.paths, log_);
  ASSERT_FALSE(volumeTools.copyFolder().empty());
  EXPECT_EQ(fs::path(platform_.paths.codesign).parent_path(), volumeTools.copyFolder());
  EXPECT_EQ(fs::path(platform_.paths.xattr).parent_path(), volumeTools.copyFolder());
  EXPECT_TRUE(fs::exists(platform_.paths.codesign));
  EXPECT_EQ(platform_.paths.open, ownOpen_) << "re-pointed before the relocation's outcome is known";

  toolsSucceed();
  offerAndRun();
  ASSERT_TRUE(
      log_.contains("Veldway: relocated /Volumes/Veldway/Veldway.app -> /Applications/Veldway.app; "
                    "relaunching"));
  EXPECT_NE(relaunchedWith().find("exec " + VolumeTools::openToolOf(kInstalled) + " -n"), std::string::npos)
      << relaunchedWith();

  const std::string copy = volumeTools.copyFolder();
  volumeTools.removeCopy();
  EXPECT_FALSE(fs::exists(copy));
}

// A refused relocation (someone else's bundle under the installed name) and a
// failed one (the staged copy does not verify) both leave this copy running
// with its own open tool, which a later update relaunch uses.
TEST_F(VolumeToolsTest, AfterARefusedOrFailedRelocationOpenIsStillTheRunningCopysOwn) {
  const struct {
    const char* name;
    bool foreignDestination;
    int codesignExit;
  } cases[] = {{"foreign bundle at the destination", true, 0}, {"staged copy fails to verify", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.paths.open = ownOpen_;
    files_.removeItem(kInstalled);
    if (c.foreignDestination) files_.addFile(std::string(kInstalled) + "/Contents/Info.plist", "other");
    if (c.foreignDestination) bundle_.setOtherBundle(kInstalled, "com.example.Other");
    VolumeTools volumeTools(kOnVolume, relocate_, platform_.paths, log_);
    toolsSucceed();
    processes_.exits(platform_.paths.codesign, c.codesignExit);
    offerAndRun();
    EXPECT_EQ(log_.countStartingWith("Veldway: relocation failed: "), 1u);
    log_.clear();
    EXPECT_EQ(platform_.paths.open, ownOpen_);
    EXPECT_EQ(relaunchedWith(), "");
  }
}

}  // namespace
}  // namespace vw
