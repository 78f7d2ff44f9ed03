// Bringing the browser up and opening the extension's settings, with the
// retry and the scripted fallback.
#include <gtest/gtest.h>

#include "unit/wizard/wizard_env.h"

namespace vw::test {
namespace {

using ::testing::ElementsAre;

class SafariTest : public WizardTest {
 protected:
  // Drops web-view "evaluate" events, so the sequences compare only window and browser events.
  std::vector<std::string> withoutEvaluations(std::vector<std::string> events) {
    std::erase_if(events, [](const std::string& e) { return e.rfind("evaluate ", 0) == 0; });
    return events;
  }
};

struct RunningCase {
  const char* name;
  std::vector<std::optional<std::string>> identifiers;
  bool running;
};

class SafariRunningTest : public SafariTest, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(SafariRunningTest, MatchesTheExactIdentifierOnly) {
  // A nullopt entry runs an application with no identifier.
  for (auto& id : GetParam().identifiers) workspace_.run(id);
  // The match is exact and case-sensitive, so a longer identifier or a different case does not
  // count.
  EXPECT_EQ(vc_->isSafariRunning(), GetParam().running);
}

INSTANTIATE_TEST_SUITE_P(
    Apps, SafariRunningTest,
    ::testing::Values(RunningCase{"NothingRuns", {}, false},
                      RunningCase{"NoIdentifier", {std::nullopt}, false},
                      RunningCase{"Prefix", {"com.apple.Safari.WebApp"}, false},
                      RunningCase{"OtherCase", {"com.apple.safari"}, false},
                      RunningCase{
                          "AfterOthers", {std::nullopt, "org.gnome.Terminal", "com.apple.Safari"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SafariTest, OpenSafariWhileItRunsLaunchesNothingAndCompletesOnTheNextTurn) {
  workspace_.run("com.apple.Safari");
  bool done = false;
  vc_->ensureSafariRunning([&] { done = true; });
  // Even when there is nothing to launch, the completion waits for the next turn of the queue.
  EXPECT_FALSE(done) << "never inline";
  time_.runUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(workspace_.openedApps().empty());
  EXPECT_EQ(journal_.count("activate application"), 0u);
}

TEST_F(SafariTest, OpenSafariLaunchesItActivatedAndWaitsOnePointSixSeconds) {
  for (bool installed : {true, false}) {
    workspace_.quitAll("com.apple.Safari");
    // A missing bundle path makes the launch fail.
    platform_.paths.safariApp = installed ? "/Applications/Safari.app" : "/Applications/Missing.app";
    journal_.clear();
    const double start = now();
    std::optional<double> doneAt;
    vc_->ensureSafariRunning([&] { doneAt = now(); });
    settle();
    ASSERT_EQ(journal_.events().front(), "open app " + platform_.paths.safariApp + " activates");
    auto launched = journal_.entries()[1];
    // A failed launch still completes.
    EXPECT_EQ(launched.event, installed ? "launched" : "launch failed");
    ASSERT_TRUE(doneAt);
    // The completion fires 1.6 s after the launch event, whether the launch succeeded or failed.
    EXPECT_NEAR(*doneAt, launched.at + 1.6, 1e-9);
    EXPECT_GT(launched.at, start);
  }
}

TEST_F(SafariTest, PreferencesOpeningAtOnceRefreshesOneSecondLater) {
  helperOn(8770);
  // The window starts at the floating level, so lowering it shows in the journal.
  window_.setLevel(kWindowLevelFloating);
  journal_.clear();
  post("openExtensionPrefs", "{}");
  settle();
  // The level is lowered twice, once at dispatch and once at the attempt.
  EXPECT_THAT(withoutEvaluations(journal_.events()),
              ElementsAre("show preferences dev.quillfern.veldway.Extension", "window level 0",
                          "window level 0", "show preferences done"));
  ASSERT_EQ(pushes(), 1u);
  auto evaluations = timesOf("evaluate " + webView_.statePushes()[0]);
  // The state push comes 1.0 s after the preferences reported done.
  EXPECT_NEAR(evaluations.at(0), timesOf("show preferences done").at(0) + 1.0, 1e-9);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SafariTest, FailingEveryTimeRetriesOnceThenScriptsThenDeepLinksOnce) {
  helperOn(8770);
  // Every attempt to show the settings fails with this text.
  safari_.failPreferencesAlways("The extension is not available.");
  post("openExtensionPrefs", "{}");
  settle();

  EXPECT_THAT(log_.lines(),
              ElementsAre("Veldway: showPreferencesForExtension failed: The extension is not available.",
                          "Veldway: showPreferencesForExtension failed: The extension is not available.",
                          "Veldway: AppleScript Safari Settings failed: {NSAppleScriptErrorNumber = -1743;}",
                          "Veldway: deep-link after Settings open failed: The extension is not available."));
  EXPECT_EQ(scripts_.sources, std::vector<std::string>{ViewController::settingsScript()});
  // Three shows in all: the first attempt, the retry after the launch, and the deep link.
  EXPECT_EQ(journal_.count("show preferences dev.quillfern.veldway.Extension"), 3u);
  EXPECT_EQ(workspace_.openedApps(), std::vector<std::string>{"/Applications/Safari.app"}) << "launched once";
  EXPECT_EQ(pushes(), 1u);

  // The timeline: fail, launch, 1.6 s, 1.4 s, retry, fail, script, 0.7 s,
  // deep link, fail, 0.8 s, refresh.
  auto shows = timesOf("show preferences dev.quillfern.veldway.Extension");
  auto fails = timesOf("show preferences failed");
  const double launched = timesOf("launched").at(0);
  // The retry comes 3.0 s after the launch: the 1.6 s launch wait plus a further 1.4 s.
  EXPECT_NEAR(shows[1], launched + 1.6 + 1.4, 1e-9);
  // The script runs as soon as the retry fails.
  EXPECT_NEAR(timesOf("run script").at(0), fails[1], 1e-9);
  EXPECT_NEAR(shows[2], fails[1] + 0.7, 1e-9);
  EXPECT_NEAR(timesOf("extension state dev.quillfern.veldway.Extension").at(0), fails[2] + 0.8, 1e-9)
      << "the refresh starts 0.8 s after the deep link failed";
  // The deep link does not lower the window again.
  EXPECT_EQ(timesOf("window level 0").size(), 3u) << "dispatch, first and second attempt; not the deep link";
}

TEST_F(SafariTest, ScriptThatDoesNotCompileIsSkippedSilently) {
  workspace_.run("com.apple.Safari");
  scripts_.compiles = false;
  // The scripted show results: "first" fails, "second" fails, and the third (nullopt) succeeds.
  safari_.scriptPreferences({"first", "second", std::nullopt});
  // The browser already runs, so the retry launches nothing.
  vc_->showExtensionPreferences(/*retryAfterSafari=*/true);
  settle();
  EXPECT_THAT(log_.lines(), ElementsAre("Veldway: showPreferencesForExtension failed: first",
                                        "Veldway: showPreferencesForExtension failed: second"));
  // A script that does not compile is neither run nor logged.
  EXPECT_EQ(journal_.count("run script"), 0u);
  EXPECT_EQ(journal_.count("show preferences done"), 1u) << "the deep link still follows";
  EXPECT_EQ(pushes(), 1u);
  EXPECT_TRUE(workspace_.openedApps().empty());
}

TEST_F(SafariTest, ScriptThatRunsCleanlyLogsNothing) {
  workspace_.run("com.apple.Safari");
  // With no run error, the script counts as succeeding.
  scripts_.runError.reset();
  safari_.scriptPreferences({"first", "second", std::nullopt});
  vc_->showExtensionPreferences(true);
  settle();
  EXPECT_EQ(log_.countStartingWith("Veldway: AppleScript"), 0u);
  EXPECT_EQ(log_.countStartingWith("Veldway: deep-link"), 0u);
  EXPECT_EQ(journal_.count("run script"), 1u);
}

TEST(SettingsScriptTest, IsTheExactScript) {
  const std::string& s = ViewController::settingsScript();
  // Pins the script's exact size; there is no newline after the last line.
  EXPECT_EQ(s.size(), 479u);
  EXPECT_NE(s.back(), '\n');
  size_t ellipses = 0;
  // Counts occurrences of the three-byte sequence; each search resumes one byte past the last
  // match.
  for (size_t at = s.find("\xE2\x80\xA6"); at != std::string::npos; at = s.find("\xE2\x80\xA6", at + 1))
    ++ellipses;
  EXPECT_EQ(ellipses, 2u);
  EXPECT_NE(s.find("click menu item \"Settings...\" of menu \"Safari\" of menu bar 1\n"), std::string::npos);
  EXPECT_EQ(s.find('\t'), std::string::npos);
  EXPECT_EQ(s.find('\r'), std::string::npos);
  // 18 newlines and no trailing newline make 19 lines.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 18);
}

TEST_F(SafariTest, DropFloatOnlyLowersTheLevelOnTheMainQueue) {
  vc_->viewDidAppear();
  vc_->viewWillDisappear();
  journal_.clear();
  vc_->dropFloatForSafari();
  // Right after the call the window is still floating; the lowering waits for the main queue.
  EXPECT_EQ(window_.level(), kWindowLevelFloating) << "asynchronous";
  time_.runUntilIdle();
  EXPECT_THAT(journal_.events(), ElementsAre("window level 0"));
  // The window is also set to move to the active space.
  EXPECT_TRUE(window_.moveToActiveSpace());
}

}  // namespace
}  // namespace vw::test
