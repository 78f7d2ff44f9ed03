/*
 * Tests the update hooks in virtual time: the delegate's pre-install hook, which stops the helper
 * and then quits the browser, the abort path, and VeldwaySafari's quit and reopen steps. The
 * fixture points one Platform at fakes for processes, the service manager, the workspace, files
 * and defaults. The fakes write their effects into a shared journal, stamped with virtual seconds,
 * so a test can check both the order and the timing of each effect. Quitting the browser records
 * under the reopen key that it was running, and reopenIfFlagged consumes that flag.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "core/update/veldway_safari.h"
#include "core/update/veldway_updater_delegate.h"
#include "support/fake_bundle.h"
#include "support/fake_process.h"
#include "support/fake_service_management.h"
#include "support/fake_workspace.h"
#include "support/fakes.h"
#include "support/journal.h"
#include "support/memory_files.h"
#include "support/virtual_time.h"

namespace vw {
namespace {

using test::FakeProcessRunner;
using test::FakeServiceManagement;

constexpr const char* kSafari = "com.apple.Safari";
// Set by quitIfRunning(true) when the browser was running, and reset to false by reopenIfFlagged
// once it has opened the browser.
constexpr const char* kReopenKey = "veldway.reopenSafariAfterUpdate";
constexpr const char* kBundle = "/Applications/Veldway.app";
constexpr const char* kHelper = "/Applications/Veldway.app/Contents/Resources/bin/veldwayd";

class UpdateHooksTest : public ::testing::Test {
 protected:
  // Points every platform service at its fake; launchctl exits 0 for any arguments, so the hook's
  // bootout spawn completes.
  UpdateHooksTest() {
    platform_.executor = &time_;
    platform_.clock = &time_;
    platform_.defaults = &defaults_;
    platform_.log = &log_;
    platform_.bundle = &bundle_;
    platform_.processes = &processes_;
    platform_.processTable = &processTable_;
    platform_.files = &files_;
    platform_.serviceManagement = &services_;
    platform_.workspace = &workspace_;
    processes_.exits("/bin/launchctl", 0);
  }

  // Journal entries that start with `prefix`, with their times.
  std::vector<test::Journal::Entry> entriesStartingWith(const std::string& prefix) const {
    std::vector<test::Journal::Entry> out;
    // rfind from position 0 can only match at the start, so this is a prefix test: prefix "quit"
    // keeps "quit app 300" but drops "force quit app 300".
    for (auto& e : journal_.entries())
      if (e.event.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }

  test::VirtualTime time_;
  // Each entry is stamped with the virtual seconds elapsed when it was added.
  test::Journal journal_{[this] { return time_.elapsedSeconds(); }};
  test::InMemoryDefaults defaults_;
  test::RecordingLog log_;
  test::FakeBundle bundle_{kBundle, "2.0"};
  FakeProcessRunner processes_{&journal_};
  test::FakeProcessTable processTable_{&journal_};
  test::MemoryFileSystem files_{"/Users/tester"};
  FakeServiceManagement services_{time_, &journal_};
  test::FakeWorkspace workspace_{time_, time_, &journal_};
  Platform platform_;
  VeldwayRelocate relocate_{platform_};
  VeldwayHelper helper_{platform_, relocate_};
  VeldwaySafari safari_{platform_};
  VeldwayUpdaterDelegate delegate_{platform_, helper_, safari_};
};

TEST_F(UpdateHooksTest, HookStopsEveryFormOfTheHelperThenQuitsTheBrowser) {
  defaults_.set("veldway.agentMode", "user");
  services_.setStatus(kAgentEnabled);
  services_.unregisterCompletes(FakeServiceManagement::UnregisterMode::Never);
  files_.addFile(kHelper, "", true);
  processes_.runs(kHelper);
  // Gives the hook a spawned helper child to terminate.
  helper_.spawnBundledHelperIfNeeded();
  const int helperPid = processes_.childrenOf(kHelper).front()->pid;
  workspace_.launch(300, kSafari, seconds(0.2));
  // Drops the setup's own entries so that only the hook's effects are compared.
  journal_.clear();
  log_.clear();

  // Polling starts at 0 s and repeats every 0.15 s, so a browser that quits at 0.2 s is first seen
  // gone at the 0.3 s check.
  delegate_.willInstallUpdate();

  // Order matters: the login-item agent is unregistered, the per-user agent is booted out and the
  // spawned helper is terminated before the browser is asked to quit.
  EXPECT_EQ(journal_.events(), (std::vector<std::string>{
                                   "unregister",
                                   "spawn /bin/launchctl bootout gui/501/dev.quillfern.veldwayd.user",
                                   "terminate " + std::to_string(helperPid),
                                   "quit app 300",
                               }));
  // Only the login-item agent's plist name reaches the service manager; the per-user agent goes
  // through launchctl.
  EXPECT_EQ(services_.plistNamesAsked(), std::vector<std::string>{"dev.quillfern.veldwayd.plist"});
  EXPECT_FALSE(helper_.hasSpawnedHelperTask());
  EXPECT_TRUE(defaults_.boolValue(kReopenKey));
  // The unregister never completed, and the hook did not wait for it: the
  // only wait was for the browser, which quit after 0.2 s.
  EXPECT_NEAR(time_.elapsedSeconds(), 0.3, 1e-9);
  // A run with no failures logs nothing.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(UpdateHooksTest, AnAbortBeforeTheHookRanBringsNothingBack) {
  // An update that failed before anything was stopped (a download, say).
  defaults_.set(kReopenKey, true);  // left by an earlier run, not by this hook
  // Even with the flag already true, an abort opens no browser and starts or registers nothing,
  // even after a minute of delayed work.
  delegate_.didAbortWithError("the download failed");
  time_.fastForwardBy(seconds(60));
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(workspace_.opened().empty());
  EXPECT_TRUE(journal_.events().empty()) << "no ladder, no registration";
}

TEST_F(UpdateHooksTest, HookWithOnlyTheLoginItemAgentAndNoBrowserReturnsAtOnce) {
  defaults_.set(kReopenKey, false);
  workspace_.launch(301, "org.example.Other", std::nullopt);
  // Not in per-user mode and with no spawned helper, the hook only unregisters; with no browser
  // running it neither waits nor sets the flag, and other apps keep running.
  delegate_.willInstallUpdate();
  EXPECT_EQ(journal_.events(), std::vector<std::string>{"unregister"});
  EXPECT_EQ(time_.elapsedSeconds(), 0);
  EXPECT_FALSE(defaults_.boolValue(kReopenKey));
  EXPECT_TRUE(workspace_.isRunning(301));
}

// One browser behaviour, with how long quitIfRunning should then take and whether it must force
// the quit.
struct QuitCase {
  const char* name;
  std::optional<double> quitsAfter;  // seconds; absent: ignores the request
  double returnsAt;                  // virtual seconds
  bool forced;
};

class QuitIfRunningTest : public UpdateHooksTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitIfRunningTest, WaitsInPollsForTheBrowserAndForcesItAtTheDeadline) {
  const auto& c = GetParam();
  workspace_.launch(300, kSafari,
                    c.quitsAfter ? std::optional<Duration>(seconds(*c.quitsAfter)) : std::nullopt);

  safari_.quitIfRunning(true);

  EXPECT_NEAR(time_.elapsedSeconds(), c.returnsAt, 1e-9);
  EXPECT_FALSE(workspace_.isRunning(300));
  EXPECT_EQ(journal_.count("quit app 300"), 1u);
  EXPECT_EQ(journal_.count("force quit app 300"), c.forced ? 1u : 0u);
  if (c.forced) {
    // The forced quit comes only after the 10 s deadline.
    EXPECT_GE(*journal_.timeOf("force quit app 300"), 10.0);
  }

  // The first check follows the request at once; then one every 0.15 s.
  const auto times = workspace_.listTimes();
  ASSERT_GE(times.size(), 2u);
  EXPECT_EQ(times[1], times[0]);
  for (size_t i = 2; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], seconds(0.15)) << i;
  EXPECT_TRUE(defaults_.boolValue(kReopenKey));
}

INSTANTIATE_TEST_SUITE_P(Browser, QuitIfRunningTest,
                         ::testing::Values(
                             // Gone by the first check.
                             QuitCase{"QuitsAtOnce", 0.0, 0.0, false},
                             // Gone by the seventh pause.
                             QuitCase{"QuitsWithinASecond", 1.0, 1.05, false},
                             // 67 pauses take it past 10.0 s; then the forced quit.
                             QuitCase{"IgnoresThePoliteQuit", std::nullopt, 10.05, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateHooksTest, QuitIfRunningHandlesEveryInstanceAndNothingElse) {
  workspace_.launch(300, kSafari, std::nullopt);
  workspace_.launch(301, "org.example.Other", std::nullopt);
  workspace_.launch(302, kSafari, seconds(0.5));
  workspace_.launch(303, kSafari, std::nullopt);

  safari_.quitIfRunning(false);

  // All three browser instances are asked to quit before any is forced; 302 quits at 0.5 s, so
  // only 300 and 303 are forced at the deadline.
  EXPECT_EQ(journal_.events(), (std::vector<std::string>{"quit app 300", "quit app 302", "quit app 303",
                                                         "force quit app 300", "force quit app 303"}));
  EXPECT_TRUE(workspace_.isRunning(301));
  EXPECT_FALSE(defaults_.has(kReopenKey)) << "without markReopen nothing is stored";
}

TEST_F(UpdateHooksTest, QuitIfRunningWithoutTheBrowserStoresNothingAndDoesNotWait) {
  // Runs once with the key absent and once with it false, and either state must come back
  // unchanged.
  for (std::optional<bool> before : {std::optional<bool>(), std::optional<bool>(false)}) {
    if (before)
      defaults_.set(kReopenKey, *before);
    else
      defaults_.remove(kReopenKey);
    safari_.quitIfRunning(true);
    EXPECT_EQ(defaults_.object(kReopenKey), before ? std::optional<nlohmann::json>(*before) : std::nullopt);
  }
  EXPECT_EQ(time_.elapsedSeconds(), 0);
  // Two calls give two listings: each call lists once, finds no browser and returns without any
  // polling check.
  EXPECT_EQ(workspace_.listTimes().size(), 2u);
}

TEST_F(UpdateHooksTest, ReopenIfFlaggedOpensTheBrowserOncePerFlag) {
  safari_.reopenIfFlagged();  // absent
  defaults_.set(kReopenKey, false);
  safari_.reopenIfFlagged();
  EXPECT_TRUE(workspace_.opened().empty());

  defaults_.set(kReopenKey, true);
  safari_.reopenIfFlagged();
  // This call finds the flag already reset to false and opens nothing.
  safari_.reopenIfFlagged();
  ASSERT_EQ(workspace_.opened().size(), 1u);
  const auto opened = workspace_.opened().front();
  EXPECT_EQ(opened.path, "/Applications/Safari.app");
  EXPECT_TRUE(opened.activates);
  EXPECT_FALSE(opened.hasCompletion);
  EXPECT_EQ(defaults_.object(kReopenKey), nlohmann::json(false));

  // The next update flags it again.
  workspace_.launch(300, kSafari);
  // Quitting a running browser sets the flag again, so the next reopen opens the browser a second
  // time.
  safari_.quitIfRunning(true);
  safari_.reopenIfFlagged();
  EXPECT_EQ(workspace_.opened().size(), 2u);
}

}  // namespace
}  // namespace vw
