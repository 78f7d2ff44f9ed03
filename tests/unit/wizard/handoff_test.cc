// The hand-off to the extension's control center, the helper nudge and the
// closing of the wizard.
#include <gtest/gtest.h>

#include "unit/wizard/wizard_env.h"

namespace vw::test {
namespace {

using ::testing::ElementsAre;

// Each test starts with the browser running and the extension on, so a request takes the hand-off
// path unless the test changes that.
class HandoffTest : public WizardTest {
 protected:
  HandoffTest() {
    workspace_.run("com.apple.Safari");
    safari_.setEnabled(true);
  }
  // Each URL opened through the workspace counts as one hand-off.
  size_t handoffs() const { return workspace_.openedURLs().size(); }
};

struct Request {
  double at;  // seconds after the first request
  bool force;
  // Whether this request is expected to pass the throttle.
  bool runs;
};

struct ThrottleCase {
  const char* name;
  bool extensionEnabled;
  std::vector<Request> requests;
};

class ThrottleTest : public HandoffTest, public ::testing::WithParamInterface<ThrottleCase> {};

// A request that passes the throttle stamps it with the current time and
// goes on to read the extension's state.
TEST_P(ThrottleTest, HoldsRequestsBackByTheSharedTimestamp) {
  safari_.setEnabled(GetParam().extensionEnabled);
  const double start = now();
  // State reads finish 0.01 s after the request, well before the next request in any case.
  safari_.latency = seconds(0.01);
  for (const auto& r : GetParam().requests) {
    // Jumps the clock to start plus the request's offset; requests are listed in rising time
    // order.
    time_.fastForwardBy(seconds(start + r.at) - seconds(now()));
    const size_t statesBefore = journal_.count("extension state dev.quillfern.veldway.Extension");
    vc_->openControlCenterInSafari(r.force);
    // A request that passes stamps lastOpenControlCenterAt with the current time, so equality
    // means it ran. This works because every case uses distinct times.
    const bool ran = vc_->lastOpenControlCenterAt() == time_.secondsSince1970();
    EXPECT_EQ(ran, r.runs) << "request at " << r.at << (r.force ? " forced" : " unforced");
    // Lets the state read finish, so each passing request adds exactly one journal entry.
    time_.runUntilIdle();
    EXPECT_EQ(journal_.count("extension state dev.quillfern.veldway.Extension"),
              statesBefore + (ran ? 1 : 0));
  }
}

// The cases read as follows. A forced request is held for 1.2 s after any run: in the first case
// 1.0 is held and 1.3 runs. An unforced request is held for 3 s. While the extension is on, an
// unforced request runs only once.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ThrottleTest,
    ::testing::Values(
        ThrottleCase{"ForcedTwiceWithinTheIntervalThenAfter",
                     true,
                     {{0, true, true}, {1.0, true, false}, {1.3, true, true}}},
        ThrottleCase{"ForcedExactlyOneIntervalLater", true, {{0, true, true}, {1.2, true, true}}},
        ThrottleCase{"UnforcedOnlyOncePerSessionWhenEnabled",
                     true,
                     {{0, false, true}, {5, false, false}, {100, false, false}, {100, true, true}}},
        ThrottleCase{"UnforcedReArmedWhenTheExtensionIsOff",
                     false,
                     {{0, false, true}, {2.9, false, false}, {3.0, false, true}}},
        ThrottleCase{"ForcedHoldsUnforcedBackThreeSeconds",
                     true,
                     {{0, true, true}, {2.9, false, false}, {3.0, false, true}}},
        ThrottleCase{"UnforcedHoldsForcedBackOnePointTwoSeconds",
                     false,
                     {{0, false, true}, {1.1, true, false}, {1.2, true, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandoffTest, EnabledExtensionOpensTheVendorPageRefreshesAndNudgesOnce) {
  // The first three ports refuse, so the helper search has to walk up to 8773.
  for (int p = 8770; p < 8773; ++p) http_.refuse(p);
  helperOn(8773);
  post("openControlCenter", R"({"force":true})");
  settle();

  // The hand-off URL is opened exactly once.
  EXPECT_EQ(workspace_.openedURLs(), std::vector<std::string>{"https://veldway.quillfern.dev/veldway-open"});
  const double openedAt = timesOf("open url https://veldway.quillfern.dev/veldway-open").at(0);
  ASSERT_EQ(pushes(), 1u);
  // The refresh starts (by reading the extension's state again) 0.8 s later.
  EXPECT_NEAR(timesOf("extension state dev.quillfern.veldway.Extension").at(1), openedAt + 0.8, 1e-9);

  // One nudge, sent to the port the search found: an empty JSON POST with a 2.5 s timeout and a
  // single Content-Type header.
  auto nudges = http_.requestsTo("/ui/open-options");
  ASSERT_EQ(nudges.size(), 1u);
  EXPECT_EQ(nudges[0].port, 8773);
  EXPECT_EQ(nudges[0].method, "POST");
  EXPECT_EQ(nudges[0].jsonBody(), nlohmann::json::object());
  EXPECT_EQ(nudges[0].timeout, seconds(2.5));
  EXPECT_EQ(nudges[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  // The search for the port starts 1.0 s after the page opened.
  double searchStart = 0;
  for (auto& r : http_.requestsTo("/status"))
    if (r.at > openedAt + 0.9) {
      searchStart = r.at;
      break;
    }
  EXPECT_NEAR(searchStart, openedAt + 1.0, 1e-9);
}

// The route step asks for the control center's form for a new provider of
// one country; anything but a two-letter code is a plain hand-off.
struct NewProviderCase {
  const char* name;
  const char* body;
  const char* opened;
  size_t nudges;
};
// Lets gtest print the case's name instead of its bytes.
void PrintTo(const NewProviderCase& c, std::ostream* os) { *os << c.name; }
class NewProviderHandoffTest : public HandoffTest, public ::testing::WithParamInterface<NewProviderCase> {};

TEST_P(NewProviderHandoffTest, OpensTheFormForThatCountryOrThePlainControlCenter) {
  helperOn(8770);
  post("openControlCenter", GetParam().body);
  settle();
  // A two-letter code is trimmed and lowercased into the query, so " SE\n" becomes "se". Any other
  // value opens the plain page.
  EXPECT_EQ(workspace_.openedURLs(), std::vector<std::string>{GetParam().opened});
  EXPECT_EQ(http_.requestsTo("/ui/open-options").size(), GetParam().nudges)
      << "a second page without the form would cover the first";
  EXPECT_EQ(pushes(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, NewProviderHandoffTest,
    ::testing::Values(NewProviderCase{"Country", R"({"force":true,"newProvider":"de"})",
                                      "https://veldway.quillfern.dev/veldway-open?new-provider=de", 0},
                      NewProviderCase{"CountryInCapitalsWithSpace", R"({"force":true,"newProvider":" SE\n"})",
                                      "https://veldway.quillfern.dev/veldway-open?new-provider=se", 0},
                      NewProviderCase{"ThreeLetters", R"({"force":true,"newProvider":"deu"})",
                                      "https://veldway.quillfern.dev/veldway-open", 1},
                      NewProviderCase{"NotLetters", R"({"force":true,"newProvider":"d#"})",
                                      "https://veldway.quillfern.dev/veldway-open", 1},
                      NewProviderCase{"NotAString", R"({"force":true,"newProvider":49})",
                                      "https://veldway.quillfern.dev/veldway-open", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandoffTest, HostComesFromInfoPlist) {
  // Only a string value is used. A number or a missing key falls back to the default host.
  bundle_.info["VWHandoffHost"] = "handoff.example.net";
  EXPECT_EQ(vc_->handoffURL(), "https://handoff.example.net/veldway-open");
  bundle_.info["VWHandoffHost"] = 12;
  EXPECT_EQ(vc_->handoffURL(), "https://veldway.quillfern.dev/veldway-open");
  bundle_.info.erase("VWHandoffHost");
  EXPECT_EQ(vc_->handoffURL(), "https://veldway.quillfern.dev/veldway-open");
}

TEST_F(HandoffTest, DisabledOrUnreadableExtensionSendsTheUserToItsSettings) {
  for (std::optional<bool> state : {std::optional<bool>(false), std::optional<bool>()}) {
    // Covers both an extension that is off (false) and a state read that fails (nullopt).
    safari_.setEnabled(state);
    journal_.clear();
    // Moves past the 3 s hold on unforced requests, so each iteration's request passes the
    // throttle.
    time_.advanceClock(seconds(10));
    vc_->openControlCenterInSafari(/*force=*/false);
    settle();
    EXPECT_EQ(handoffs(), 0u);
    EXPECT_EQ(journal_.count("show preferences dev.quillfern.veldway.Extension"), 1u);
    EXPECT_FALSE(vc_->openedControlCenterOnce()) << "re-armed";
    EXPECT_TRUE(http_.requestsTo("/ui/open-options").empty());
    EXPECT_TRUE(log_.lines().empty()) << "a failed state read is not logged";
  }
}

TEST_F(HandoffTest, SafariIsLaunchedFirstWhenItIsNotRunning) {
  workspace_.quitAll("com.apple.Safari");
  vc_->openControlCenterInSafari(true);
  settle();
  const double launched = timesOf("launched").at(0);
  // The state read comes 1.6 s after the launch, the wait used after starting the browser.
  EXPECT_NEAR(timesOf("extension state dev.quillfern.veldway.Extension").at(0), launched + 1.6, 1e-9);
  EXPECT_EQ(handoffs(), 1u);
}

TEST_F(HandoffTest, RepeatedNudgesGoToTheSamePortEightTenthsApart) {
  helperOn(8771);
  vc_->nudgeOpenOptions(3);
  settle();
  auto nudges = http_.requestsTo("/ui/open-options");
  ASSERT_EQ(nudges.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(nudges[i].port, 8771);
    EXPECT_NEAR(nudges[i].at - nudges[0].at, 0.8 * static_cast<double>(i), 1e-9);
  }
  // Ports 8770 and then 8771 are asked once. The port found is reused for all three nudges.
  EXPECT_EQ(http_.requestsTo("/status").size(), 2u) << "the port is searched once";
}

TEST_F(HandoffTest, NoHelperMeansNoNudge) {
  vc_->nudgeOpenOptions(2);
  settle();
  EXPECT_TRUE(http_.requestsTo("/ui/open-options").empty());
  // Every one of the 20 /status requests goes unanswered; no nudge follows and nothing is logged.
  EXPECT_EQ(http_.requestsTo("/status").size(), 20u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(HandoffTest, CloseLowersRunsThePageHookThenHides) {
  vc_->viewDidAppear();
  journal_.clear();
  vc_->closeWizardWindow();
  // Closing is queued; nothing happens until the queue runs.
  EXPECT_TRUE(journal_.events().empty()) << "queued, not done inline";
  time_.runUntilIdle();
  // The window is lowered, the page hook runs, and only then is the window hidden.
  EXPECT_THAT(journal_.events(),
              ElementsAre("window level 0", "evaluate window.vwHandoffComplete && window.vwHandoffComplete()",
                          "window orderOut"));
  EXPECT_FALSE(window_.isVisible());
  EXPECT_EQ(journal_.count("terminate application"), 0u);
  // Pairs with viewDidAppear above.
  vc_->viewWillDisappear();
}

}  // namespace
}  // namespace vw::test
