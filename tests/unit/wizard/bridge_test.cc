// The wizard window's life and the page's message dispatch.
#include <gtest/gtest.h>

#include "unit/wizard/wizard_env.h"

namespace vw::test {
namespace {

using ::testing::ElementsAre;

// Adds nothing to WizardTest, so the parameterized suites below can derive from it under their own
// names.
class BridgeTest : public WizardTest {};

// Handler names must match the page's message names in this order. The page comes from the
// bundle's Resources, with read access limited to that directory.
TEST_F(BridgeTest, LoadRegistersElevenHandlersInOrderAndLoadsThePageFromResources) {
  EXPECT_THAT(webView_.names, ElementsAre("openExtensionPrefs", "openLoginItems", "openSafari",
                                          "openControlCenter", "refreshState", "restartEngine", "routeSeeds",
                                          "seedsChanged", "intentChanged", "setupComplete", "closeWizard"));
  EXPECT_EQ(webView_.loadedFile, "/Applications/Veldway.app/Contents/Resources/Main.html");
  EXPECT_EQ(webView_.readAccess, "/Applications/Veldway.app/Contents/Resources");

  // The first state goes out as soon as the page has loaded.
  helperOn(8770);
  // No state goes out before the page has finished loading; after it, exactly one does.
  webView_.finishLoading();
  settle();
  EXPECT_EQ(pushes(), 1u);
}

// The page shows the sites the defaults hold, handed over once per load and
// before the first state, so a relaunched wizard agrees with the application.
struct StoredIntentCase {
  // Each optional is stored only when set; script is the exact first script expected from every
  // load.
  const char* name;
  std::optional<nlohmann::json> seeds, intent;
  std::string script;
};

// Lets GoogleTest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const StoredIntentCase& c, std::ostream* os) { *os << c.name; }

class StoredIntentTest : public WizardTest, public ::testing::WithParamInterface<StoredIntentCase> {};

TEST_P(StoredIntentTest, EachLoadHandsThePageTheStoredSitesBeforeItsFirstState) {
  const auto& c = GetParam();
  if (c.seeds) defaults_.set(ViewController::kSeedsKey, *c.seeds);
  if (c.intent) defaults_.set(ViewController::kIntentKey, *c.intent);
  // Two loads check that the hand-over repeats per load instead of happening once per window.
  for (int load = 0; load < 2; ++load) {
    webView_.finishLoading();
    settle();
  }
  // Each load also hears the helper's providers again, just before the state.
  auto scripts = webView_.scripts();
  // Two loads of three scripts each: stored intent, providers, state.
  ASSERT_EQ(scripts.size(), 6u);
  for (int load = 0; load < 2; ++load) {
    // rfind(prefix, 0) == 0 is a starts-with test, so only the opening of providers and state is
    // checked.
    EXPECT_EQ(scripts[3 * load], c.script);
    EXPECT_EQ(scripts[3 * load + 1].rfind("window.vwProviders && window.vwProviders({", 0), 0u);
    EXPECT_EQ(scripts[3 * load + 2].rfind("window.vwState && window.vwState({", 0), 0u);
  }
}

// Keys come out in alphabetical order, as a default nlohmann::json object writes them. An empty
// intent is kept as an empty string, distinct from null.
INSTANTIATE_TEST_SUITE_P(
    Defaults, StoredIntentTest,
    ::testing::Values(
        StoredIntentCase{"NothingStored", std::nullopt, std::nullopt,
                         R"(window.vwStoredIntent && window.vwStoredIntent({"intent":null,"seeds":null}))"},
        StoredIntentCase{
            "SeedsAndIntent", nlohmann::json({"a.com", "b.org"}), nlohmann::json("b.org"),
            R"(window.vwStoredIntent && window.vwStoredIntent({"intent":"b.org","seeds":["a.com","b.org"]}))"},
        StoredIntentCase{"ClearedIntent", std::nullopt, nlohmann::json(""),
                         R"(window.vwStoredIntent && window.vwStoredIntent({"intent":"","seeds":null}))"},
        // Another type under a key reads as absent; text that could end the
        // script or a markup block stays inside the string.
        StoredIntentCase{
            "OddValues", nlohmann::json({"a.com", 3}), nlohmann::json("x</script>\"\u00e9"),
            R"(window.vwStoredIntent && window.vwStoredIntent({"intent":"x\u003c/script>\"\u00e9","seeds":null}))"}),
    [](const auto& info) { return std::string(info.param.name); });

// The journal is cleared each round, so a window that has disappeared must repeat the full setup
// on its next appearance.
TEST_F(BridgeTest, AppearanceShapesAndFloatsTheWindowEveryTime) {
  for (int round = 0; round < 2; ++round) {
    journal_.clear();
    vc_->viewDidAppear();
    EXPECT_THAT(
        journal_.events(),
        ElementsAre("window resizable", "window content 480x720", "window min 420x520", "window level 3",
                    "window moveToActiveSpace on", "window center", "window front", "activate application"));
    vc_->viewWillDisappear();
  }
}

TEST_F(BridgeTest, ExactlyOneRefreshTimerWhileOnScreenAcrossHideAndShow) {
  helperOn(8770);
  vc_->viewDidAppear();
  // A second appearance without a disappearance must not start another timer.
  vc_->viewDidAppear();  // a second appearance does not add a timer
  EXPECT_EQ(time_.liveTimerCount(), 1u);
  // Four seconds cover ticks at 2.0 s and 4.0 s. This page never loaded, so showing pushes nothing
  // at once.
  time_.fastForwardBy(seconds(4.0));
  EXPECT_EQ(pushes(), 2u) << "one push per 2.0 s tick";

  vc_->viewWillDisappear();
  EXPECT_EQ(time_.liveTimerCount(), 0u);
  EXPECT_FALSE(vc_->hasPollTimer());
  time_.fastForwardBy(seconds(10.0));
  EXPECT_EQ(pushes(), 2u) << "no refresh while hidden";

  vc_->viewDidAppear();
  EXPECT_EQ(time_.liveTimerCount(), 1u);
  // 1.9 s then 0.1 s places the first tick exactly 2.0 s after showing again; the following 6 s
  // adds three ticks, six pushes in total.
  time_.fastForwardBy(seconds(1.9));
  EXPECT_EQ(pushes(), 2u) << "the new timer's first tick is a full interval after showing";
  time_.fastForwardBy(seconds(0.1));
  EXPECT_EQ(pushes(), 3u);
  time_.fastForwardBy(seconds(6.0));
  EXPECT_EQ(pushes(), 6u);
  vc_->viewWillDisappear();
}

// The page hears nothing while the window is hidden; shown again, it is told
// the state at once, not a full interval later (it would take the silence for
// a lost application meanwhile).
TEST_F(BridgeTest, ShownAgainTheLoadedPageGetsTheStateAtOnce) {
  helperOn(8770);
  webView_.finishLoading();
  settle();
  ASSERT_EQ(pushes(), 1u) << "the load pushes";
  // Once loaded, showing the window pushes within 0.1 s, unlike the unloaded page in the test
  // above.
  vc_->viewDidAppear();
  time_.fastForwardBy(seconds(0.1));
  EXPECT_EQ(pushes(), 2u);
  vc_->viewWillDisappear();
  time_.fastForwardBy(seconds(60.0));
  EXPECT_EQ(pushes(), 2u) << "nothing while hidden";

  vc_->viewDidAppear();
  time_.fastForwardBy(seconds(0.1));
  EXPECT_EQ(pushes(), 3u) << "at once when shown again";
  // The next push comes 2.0 s after showing, so the immediate push does not shift the timer.
  time_.fastForwardBy(seconds(1.9));
  EXPECT_EQ(pushes(), 4u) << "then every 2 s";
  vc_->viewWillDisappear();
}

TEST_F(BridgeTest, SetupCompleteLowersTheWindowUntilTheNextAppearance) {
  vc_->viewDidAppear();
  vc_->viewWillDisappear();
  // The window is hidden before the message, so the lowered level is checked without the timer
  // running.
  post("setupComplete", "{}");
  EXPECT_EQ(window_.level(), kWindowLevelNormal);
  EXPECT_FALSE(window_.moveToActiveSpace());
  EXPECT_TRUE(window_.isVisible()) << "the window stays open";

  // The next appearance restores the float and active-space move.
  vc_->viewDidAppear();
  EXPECT_EQ(window_.level(), kWindowLevelFloating);
  EXPECT_TRUE(window_.moveToActiveSpace());
  vc_->viewWillDisappear();
}

struct ForceCase {
  const char* name;
  const char* body;
  bool force;
};

class OpenControlCenterForceTest : public BridgeTest, public ::testing::WithParamInterface<ForceCase> {};

// Only an unforced hand-off marks the session as handed off, which makes the
// force that reached the operation visible.
TEST_P(OpenControlCenterForceTest, ForceIsTrueUnlessTheBodySaysFalse) {
  // The window floats first, so dropping to normal is visible. Moving the clock 10 s on gives the
  // call a time of its own to compare with lastOpenControlCenterAt.
  window_.setLevel(kWindowLevelFloating);
  time_.advanceClock(seconds(10));
  post("openControlCenter", GetParam().body);
  EXPECT_EQ(vc_->lastOpenControlCenterAt(), time_.secondsSince1970()) << "passed the throttle";
  EXPECT_EQ(vc_->openedControlCenterOnce(), !GetParam().force);
  time_.runUntilIdle();
  EXPECT_EQ(window_.level(), kWindowLevelNormal) << "the float is dropped first";
}

// Only a JSON object whose force is the boolean false turns force off. A string, a number, an
// array, null, a bare false and text that does not parse all leave it true.
INSTANTIATE_TEST_SUITE_P(
    Bodies, OpenControlCenterForceTest,
    ::testing::Values(ForceCase{"False", R"({"force":false})", false},
                      ForceCase{"True", R"({"force":true})", true}, ForceCase{"Empty", "{}", true},
                      ForceCase{"String", R"({"force":"false"})", true},
                      ForceCase{"Number", R"({"force":0})", true}, ForceCase{"Array", "[false]", true},
                      ForceCase{"Null", "null", true}, ForceCase{"BareFalse", "false", true},
                      ForceCase{"NotJson", "{force:", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeTest, SimpleMessagesReachTheirActions) {
  helperOn(8770);
  post("openLoginItems", "null");
  EXPECT_EQ(journal_.count("open login items"), 1u);

  post("refreshState", "{}");
  settle();
  EXPECT_EQ(pushes(), 1u);

  post("openSafari", "{}");
  settle();
  EXPECT_EQ(workspace_.openedApps(), std::vector<std::string>{"/Applications/Safari.app"});

  // An unknown message is ignored. closeWizard orders the window out but leaves the application
  // running.
  post("noSuchMessage", "{}");
  post("closeWizard", "{}");
  settle();
  EXPECT_EQ(journal_.count("window orderOut"), 1u);
  EXPECT_EQ(journal_.count("terminate application"), 0u);
}

// Each round clears earlier requests, so exactly one /up request and one state push are expected
// for both 200 and 500.
TEST_F(BridgeTest, RestartEnginePushesStateOnceWhateverTheOutcome) {
  helperOn(8770);
  for (int status : {200, 500}) {
    http_.clearRequests();
    http_.routePath(8770, "/up", [status](const HttpRequest&) {
      return std::optional<FakeHttp::Reply>(FakeHttp::Reply{status, std::nullopt, Duration::zero()});
    });
    const size_t before = pushes();
    post("restartEngine", "{}");
    settle();
    EXPECT_EQ(http_.requestsTo("/up").size(), 1u);
    EXPECT_EQ(pushes(), before + 1) << "status " << status;
  }
}

// A restart that changes no flag pushes a state like the last one; the page
// learns from its own call that the restart is over, before that state.
TEST_F(BridgeTest, RestartEngineTellsThePageItFinishedBeforeTheStatePush) {
  helperOn(8770);
  for (int status : {200, 500}) {
    http_.routePath(8770, "/up", [status](const HttpRequest&) {
      return std::optional<FakeHttp::Reply>(FakeHttp::Reply{status, std::nullopt, Duration::zero()});
    });
    // Providers scripts are left out so the count covers only the restart's own scripts.
    const size_t before = webView_.scriptsBut("window.vwProviders").size();
    post("restartEngine", "{}");
    settle();
    const auto scripts = webView_.scriptsBut("window.vwProviders");
    ASSERT_EQ(scripts.size(), before + 2) << "status " << status;
    // accepted is true only for a 200 reply and false for 500, and it always comes before the
    // state.
    EXPECT_EQ(scripts[before],
              std::string("window.vwRestartFinished && window.vwRestartFinished({\"accepted\":") +
                  (status == 200 ? "true" : "false") + "})");
    EXPECT_EQ(scripts[before + 1].rfind("window.vwState", 0), 0u);
  }
}

struct BodyRuleCase {
  const char* name;
  const char* message;
  const char* body;
  // storedSeeds and storedIntent are the expected values under the defaults keys, nullopt when
  // nothing may be written.
  size_t pendingPosts;  // POST /pending-seeds that follow
  std::optional<nlohmann::json> storedSeeds;
  std::optional<nlohmann::json> storedIntent;
};

class BodyRuleTest : public BridgeTest, public ::testing::WithParamInterface<BodyRuleCase> {};

TEST_P(BodyRuleTest, WrongShapesDoNothingOrTakeTheDefault) {
  const auto& c = GetParam();
  helperOn(8770);
  defaults_.set(ViewController::kSeedCcKey, "de");
  post(c.message, c.body);
  settle();
  EXPECT_EQ(http_.requestsTo("/pending-seeds").size(), c.pendingPosts);
  EXPECT_EQ(defaults_.object(ViewController::kSeedsKey), c.storedSeeds);
  EXPECT_EQ(defaults_.object(ViewController::kIntentKey), c.storedIntent);
  // No row may lead to an /add request, whatever its body.
  EXPECT_TRUE(http_.requestsTo("/add").empty());
}

// seedsChanged needs an object whose seeds array holds only strings, or nothing happens. An intent
// that is not a string is stored as an empty string and still sends one pending-seeds post. Bodies
// that are not objects do nothing.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyRuleTest,
    ::testing::Values(
        BodyRuleCase{"SeedsWithANumberAmongStrings", "seedsChanged", R"({"seeds":["a.com",3,"b.com"]})", 0,
                     std::nullopt, std::nullopt},
        BodyRuleCase{"SeedsMissing", "seedsChanged", R"({"intent":"a.com"})", 0, std::nullopt, std::nullopt},
        BodyRuleCase{"SeedsNotAnArray", "seedsChanged", R"({"seeds":"a.com"})", 0, std::nullopt,
                     std::nullopt},
        BodyRuleCase{"SeedsBodyNotAnObject", "seedsChanged", R"(["a.com"])", 0, std::nullopt, std::nullopt},
        BodyRuleCase{"IntentBodyNotAnObject", "intentChanged", R"("a.com")", 0, std::nullopt, std::nullopt},
        BodyRuleCase{"IntentNotAString", "intentChanged", R"({"intent":7})", 1, std::nullopt,
                     nlohmann::json("")},
        BodyRuleCase{"RouteSeedsBodyNotAnObject", "routeSeeds", R"([{"seeds":["a.com"],"cc":"de"}])", 0,
                     std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw::test
