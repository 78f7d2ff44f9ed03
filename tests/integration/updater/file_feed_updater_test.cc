// The updater stand-in on real bundles and a real feed file, with the real
// file adapter and signing tool; time is virtual and the relaunch shell is
// held back.
#include "linux/updater/file_feed_updater.h"

#include <gtest/gtest.h>

#include "relocate/relocate_env.h"

namespace vw::test {
namespace {

constexpr const char* kRelaunchScript =
    "i=0; while /bin/kill -0 \"$1\" 2>/dev/null && [ $i -lt 300 ]; do /bin/sleep 0.1; i=$((i+1)); done; "
    "exec \"$2\" -n \"$3\"";

// Records each call of the hook with what the world looked like then.
struct RecordingDelegate : UpdaterDelegate {
  RecordingDelegate(VirtualTime& time, std::string bundle) : time(time), bundle(std::move(bundle)) {}
  void willInstallUpdate() override {
    calls.push_back({versionAt(bundle), time.onMainThread(), time.currentQueue() == Queue::Main});
  }
  struct Call {
    std::string installedVersion;
    bool onMainThread;
    bool onMainQueue;
  };
  VirtualTime& time;
  std::string bundle;
  std::vector<Call> calls;
};

class FileFeedUpdaterTest : public ::testing::Test {
 protected:
  FileFeedUpdaterTest() {
    makeSignedBundle(running_, "1.0", kIdentifier,
                     "<key>SUFeedURL</key><string>file://" + feed_ +
                         "</string><key>SUScheduledCheckInterval</key><integer>600</integer>");
    makeSignedBundle(offered_, "2.0");
    bundle_.emplace(running_);  // reads Info.plist once, as at launch
  }

  void offer(const std::string& version, const std::string& bundle = "updates/Veldway.app") {
    writeText(feed_, "{\"version\": \"" + version + "\", \"bundle\": \"" + bundle + "\"}");
  }

  UpdaterControllerPtr start() {
    FileFeedUpdaterFactory::Services services;
    services.bundle = &*bundle_;
    services.executor = &time_;
    services.files = &files_;
    services.processes = &processes_;
    services.processTable = &table_;
    services.application = &application_;
    services.log = &log_;
    services.paths.codesign = VW_CODESIGN_TOOL;
    services.paths.open = "/opt/stand-ins/open";
    processes_.hold(services.paths.sh);
    return FileFeedUpdaterFactory(services).startUpdater(delegate_);
  }

  std::vector<std::vector<std::string>> relaunches() const { return processes_.argsOf("/bin/sh"); }

  ScratchDir scratch_;
  const std::string running_ = scratch_ / "Applications/Veldway.app";
  const std::string offered_ = scratch_ / "updates/Veldway.app";
  const std::string feed_ = scratch_ / "feed.json";
  VirtualTime time_;
  std::optional<LinuxBundle> bundle_;
  LinuxFileSystem realFiles_;
  FailingFileSystem files_{realFiles_};
  RecordingRunner processes_;
  ChosenPidTable table_{4321};
  FakeApplication application_;
  RecordingLog log_;
  RecordingDelegate delegate_{time_, running_};
};

TEST_F(FileFeedUpdaterTest, InstallsANewerVersionFoundAtStartAndRelaunches) {
  offer("2.0");
  auto updater = start();
  EXPECT_TRUE(delegate_.calls.empty()) << "the check runs on the main queue, not inside the start";
  time_.runUntilIdle();

  ASSERT_EQ(delegate_.calls.size(), 1u);
  EXPECT_EQ(delegate_.calls[0].installedVersion, "1.0") << "the hook runs before the bundle is replaced";
  EXPECT_TRUE(delegate_.calls[0].onMainThread);
  EXPECT_TRUE(delegate_.calls[0].onMainQueue);
  EXPECT_EQ(versionAt(running_), "2.0");
  EXPECT_TRUE(verifies(running_));
  EXPECT_TRUE(fs::exists(offered_)) << "the offered bundle is copied, not taken";
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(scratch_ / "Applications")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"Veldway.app"});
  EXPECT_EQ(relaunches(), (std::vector<std::vector<std::string>>{
                              {"-c", kRelaunchScript, "sh", "4321", "/opt/stand-ins/open", running_}}));
  EXPECT_TRUE(processes_.requests().back().detached);
  EXPECT_EQ(application_.terminateCalls(), 1);
  EXPECT_EQ(time_.liveTimerCount(), 0u) << "no further checks once installing";
}

TEST_F(FileFeedUpdaterTest, ChecksAgainAtTheScheduledInterval) {
  offer("1.0");
  auto updater = start();
  time_.fastForwardBy(seconds(599));
  EXPECT_TRUE(delegate_.calls.empty());

  offer("2.0");
  time_.fastForwardBy(seconds(1));
  EXPECT_EQ(delegate_.calls.size(), 1u);
  EXPECT_EQ(versionAt(running_), "2.0");
}

TEST_F(FileFeedUpdaterTest, DoesNothingWithoutAFeedOrOnceStopped) {
  {
    LinuxBundle plain(offered_);  // no SUFeedURL
    FileFeedUpdaterFactory::Services services;
    services.bundle = &plain;
    services.executor = &time_;
    auto updater = FileFeedUpdaterFactory(services).startUpdater(delegate_);
    EXPECT_EQ(time_.pendingTaskCount(), 0u);
  }
  offer("2.0");
  auto updater = start();
  updater.reset();
  time_.fastForwardBy(seconds(3600));
  EXPECT_TRUE(delegate_.calls.empty());
  EXPECT_EQ(versionAt(running_), "1.0");
}

struct RefusedCase {
  const char* name;
  std::function<void(const std::string& offered)> spoil;
  std::string feedVersion;
};

class RefusedOfferTest : public FileFeedUpdaterTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedOfferTest, LeavesTheRunningBundleAloneAndDoesNotRetry) {
  const auto& c = GetParam();
  c.spoil(offered_);
  offer(c.feedVersion);
  auto updater = start();
  time_.fastForwardBy(seconds(1800));

  EXPECT_TRUE(delegate_.calls.empty());
  EXPECT_EQ(versionAt(running_), "1.0");
  EXPECT_TRUE(verifies(running_));
  EXPECT_TRUE(relaunches().empty());
  EXPECT_EQ(log_.countStartingWith("Updater: not installing " + c.feedVersion + ": "), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Offer, RefusedOfferTest,
    ::testing::Values(RefusedCase{"AnotherApp",
                                  [](const std::string& p) {
                                    fs::remove_all(p);
                                    makeSignedBundle(p, "2.0", "com.example.Other");
                                  },
                                  "2.0"},
                      RefusedCase{"NotTheVersionPromised", [](const std::string&) {}, "2.1"},
                      RefusedCase{"BrokenSignature",
                                  [](const std::string& p) {
                                    writeText(p + "/Contents/Resources/extra", "added later");
                                  },
                                  "2.0"},
                      RefusedCase{"Missing", [](const std::string& p) { fs::remove_all(p); }, "2.0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileFeedUpdaterTest, AFailedCopyLeavesTheRunningBundleAndKeepsTheAppRunning) {
  offer("2.0");
  files_.fail("copy " + offered_ + " " + scratch_ / "Applications/Veldway.vw-update.app");
  auto updater = start();
  time_.runUntilIdle();

  EXPECT_EQ(delegate_.calls.size(), 1u);
  EXPECT_EQ(versionAt(running_), "1.0");
  EXPECT_TRUE(verifies(running_));
  EXPECT_TRUE(relaunches().empty());
  EXPECT_EQ(application_.terminateCalls(), 0);
  EXPECT_EQ(log_.countStartingWith("Updater: could not install 2.0: "), 1u);
}

}  // namespace
}  // namespace vw::test
