// What the page is told: the state text, the helper scan and the provider
// query, and the pending intent re-sent with each push.
#include <gtest/gtest.h>

#include "core/wizard/wizard_state.h"
#include "unit/wizard/wizard_env.h"

namespace vw::test {
namespace {

using nlohmann::json;

class StatePushTest : public WizardTest {
 protected:
  // pushOnce pushes once, drains the queued work and returns the newest state script, or an empty
  // string if there has been none. Taking the last one means earlier pushes in a test do not
  // matter.
  std::string pushOnce() {
    vc_->pushState();
    settle();
    auto all = webView_.statePushes();
    return all.empty() ? std::string() : all.back();
  }
};

// helperRunning, helperBackground, installStable, providerConnected,
// siteRouted, engineNeedsRestart as the text shows them.
std::string stateText(bool ext, bool running, bool background, bool stable, bool provider, bool routed,
                      bool restart, bool safari, const char* port) {
  // Each flag is rendered as a bare JavaScript literal. The port is passed as raw text so that
  // "null" can stand where no helper was found.
  auto b = [](bool v) { return v ? "true" : "false"; };
  // The field order is fixed, and stateScript must match it byte for byte.
  return std::string("window.vwState && window.vwState({extensionEnabled:") + b(ext) +
         ",helperRunning:" + b(running) + ",helperBackground:" + b(background) +
         ",installStable:" + b(stable) + ",providerConnected:" + b(provider) + ",siteRouted:" + b(routed) +
         ",engineNeedsRestart:" + b(restart) + ",safariRunning:" + b(safari) + ",controlPort:" + port + "})";
}

// Fields that are not set render as false, and an unset controlPort renders as null.
TEST(StateScriptTest, MatchesTheDocumentedExampleByteForByte) {
  WizardState s;
  s.extensionEnabled = true;
  s.safariRunning = true;
  s.installStable = true;
  s.helper.helperRunning = true;
  s.helper.helperBackground = true;
  s.helper.controlPort = 8770;
  EXPECT_EQ(
      stateScript(s),
      "window.vwState && window.vwState({extensionEnabled:true,helperRunning:true,helperBackground:true,"
      "installStable:true,providerConnected:false,siteRouted:false,engineNeedsRestart:false,"
      "safariRunning:true,controlPort:8770})");
  // A default-constructed state is all false with a null port.
  EXPECT_EQ(stateScript(WizardState{}),
            stateText(false, false, false, false, false, false, false, false, "null"));
}

TEST(BrowserScriptTest, NamesTheBrowserBesideTheStatePushAndEscapesWhatItCarries) {
  PageBrowser b;
  b.name = "Chromium";
  b.family = "chromium";
  b.icon = "data:image/png;base64,AAAA";
  b.extensionSource = "/home/p\"q/</script>/chromium-extension";
  EXPECT_EQ(browserScript(b),
            "window.vwBrowser && window.vwBrowser({\"extensionInstalled\":null,\"extensionOn\":null,"
            "\"extensionSource\":"
            "\"/home/p\\\"q/\\u003c/script>/chromium-extension\",\"family\":\"chromium\","
            "\"icon\":\"data:image/png;base64,AAAA\",\"name\":\"Chromium\"})");
  b.extensionInstalled = true;
  EXPECT_NE(browserScript(b).find("\"extensionInstalled\":true"), std::string::npos);
  b.extensionOn = false;
  EXPECT_NE(browserScript(b).find("\"extensionOn\":false"), std::string::npos);
  // With no browser, only a null name is sent.
  EXPECT_EQ(browserScript(std::nullopt), "window.vwBrowser && window.vwBrowser({\"name\":null})");
}

struct RecordCase {
  const char* name;
  json status;  // merged over {"app":"veldway","launchAgent":true}
  bool routed;
  bool restart;
};

class StatusRecordTest : public StatePushTest, public ::testing::WithParamInterface<RecordCase> {};

// Only siteRouted and engineNeedsRestart vary here. Every other field is fixed by the merged base
// record, which has a running helper with a launch agent.
TEST_P(StatusRecordTest, DerivesRoutedAndRestartFromTheRecord) {
  const auto& c = GetParam();
  helperOn(8770, c.status);
  EXPECT_EQ(pushOnce(), stateText(false, true, true, true, true, c.routed, c.restart, false, "8770"));
}

// The baseline for a routed site has a positive count, is running, and has active and isOurs as
// true booleans.
const json kHealthy = {{"siteCount", 3}, {"running", true}, {"active", true}, {"isOurs", true}};

// update overwrites top-level keys, so with(kHealthy, {{"active", 1}}) differs from kHealthy only
// in "active".
json with(json base, const json& changes) {
  base.update(changes);
  return base;
}

// needsAttention forces not routed and restart. Routed needs a count above zero (siteCount if it
// is an integer, otherwise the size of "sites"), running, and active and isOurs as true booleans.
// Restart follows only from an explicit false proxyPortOpen or proxyTrafficOk, or from being
// stopped with sites. With no sites, a closed port needs running as well.
INSTANTIATE_TEST_SUITE_P(
    Records, StatusRecordTest,
    ::testing::Values(
        RecordCase{"HealthyAndOurs", kHealthy, true, false},
        RecordCase{"NeedsAttentionOverridesEverything", with(kHealthy, {{"needsAttention", true}}), false,
                   true},
        RecordCase{"NeedsAttentionWithNoSites", {{"needsAttention", true}, {"siteCount", 0}}, false, true},
        RecordCase{"NoSitesRunningPortClosed",
                   {{"siteCount", 0}, {"running", true}, {"proxyPortOpen", false}},
                   false,
                   true},
        RecordCase{"NoSitesRunningPortAbsent", {{"siteCount", 0}, {"running", true}}, false, false},
        RecordCase{"NoSitesStoppedPortClosed",
                   {{"siteCount", 0}, {"running", false}, {"proxyPortOpen", false}},
                   false,
                   false},
        RecordCase{"NoSitesBadTraffic", {{"siteCount", 0}, {"proxyTrafficOk", false}}, false, true},
        RecordCase{"NoCountAtAll", {{"running", true}, {"active", true}, {"isOurs", true}}, false, false},
        RecordCase{"SitesObjectStandsInForCount",
                   {{"sites", {{"a.com", {}}, {"b.com", {}}}},
                    {"running", true},
                    {"active", true},
                    {"isOurs", true}},
                   true,
                   false},
        RecordCase{"EmptySitesObjectIsNoSites",
                   {{"sites", json::object()}, {"running", true}, {"proxyPortOpen", false}},
                   false,
                   true},
        RecordCase{"CountThatIsNotAnIntegerFallsBackToSites",
                   {{"siteCount", "3"},
                    {"sites", {{"a.com", 1}}},
                    {"running", true},
                    {"active", true},
                    {"isOurs", true}},
                   true,
                   false},
        RecordCase{"IsOursAbsent", {{"siteCount", 3}, {"running", true}, {"active", true}}, false, false},
        RecordCase{"ActiveNotABoolean", with(kHealthy, {{"active", 1}}), false, false},
        RecordCase{"StoppedWithSites", {{"siteCount", 3}, {"running", false}}, false, true},
        RecordCase{"PortClosedWithSites", with(kHealthy, {{"proxyPortOpen", false}}), false, true},
        RecordCase{"BadTrafficWithSites", with(kHealthy, {{"proxyTrafficOk", false}}), false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Ports are asked in ascending order, each with a 2.5 second limit. A refusal, an "app" other than
// the expected one, and a body that is not JSON all move the scan on, and /providers is asked only
// at the port that answered.
TEST_F(StatePushTest, ScanAsksPortsInAscendingOrderUpToTheHelper) {
  for (int p = 8770; p < 8775; ++p) http_.refuse(p);
  http_.answer(8772, 200, R"({"app":"other"})");
  http_.answer(8773, 200, "not json");
  // With launchAgent false, helperBackground reads false while helperRunning stays true.
  helperOn(8775, {{"launchAgent", false}});
  EXPECT_EQ(pushOnce(), stateText(false, true, false, true, true, false, false, false, "8775"));
  std::vector<int> asked;
  for (auto& r : http_.requestsTo("/status")) {
    asked.push_back(r.port);
    EXPECT_EQ(r.timeout, seconds(2.5));
  }
  EXPECT_EQ(asked, (std::vector<int>{8770, 8771, 8772, 8773, 8774, 8775}));
  ASSERT_EQ(http_.requestsTo("/providers").size(), 1u);
  EXPECT_EQ(http_.requestsTo("/providers")[0].port, 8775);
}

// With no helper, even a stored intent is not sent, and with this bundle path installStable also
// reads false.
TEST_F(StatePushTest, NoHelperAnywhereGivesAllFalseAndANullPort) {
  defaults_.set(ViewController::kIntentKey, "a.com");
  bundle_.path = "/Users/tester/Downloads/Veldway.app";
  EXPECT_EQ(pushOnce(), stateText(false, false, false, false, false, false, false, false, "null"));
  EXPECT_EQ(http_.requestsTo("/status").size(), 20u);
  EXPECT_TRUE(http_.requestsTo("/providers").empty());
  EXPECT_TRUE(http_.requestsTo("/pending-seeds").empty());
}

struct ProvidersCase {
  const char* name;
  std::optional<std::string> body;
  bool connected;
};

class ProvidersTest : public StatePushTest, public ::testing::WithParamInterface<ProvidersCase> {};

// Only a "providers" array made entirely of objects counts, and one non-direct element in it must
// have connected set to boolean true. A single non-object element, as in ElementNotAnObject, makes
// the whole answer false.
TEST_P(ProvidersTest, OnlyAConnectedProviderInAListOfObjectsCounts) {
  helperOn(8770);
  http_.routePath(8770, "/providers", [body = GetParam().body](const HttpRequest&) {
    return std::optional<FakeHttp::Reply>(FakeHttp::Reply{200, body, Duration::zero()});
  });
  // result stays empty if the callback never runs, so a missing call fails the check instead of
  // passing as false.
  std::optional<bool> result;
  vc_->fetchProviders(8770, [&](bool connected) { result = connected; });
  settle();
  EXPECT_EQ(result, GetParam().connected);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ProvidersTest,
    ::testing::Values(
        ProvidersCase{"OneOfTwoConnected", R"({"providers":[{"connected":false},{"connected":true}]})", true},
        ProvidersCase{"NoneConnected", R"({"providers":[{"connected":false},{}]})", false},
        ProvidersCase{"ConnectedAsString", R"({"providers":[{"connected":"true"}]})", false},
        ProvidersCase{"ConnectedAsNumber", R"({"providers":[{"connected":1}]})", false},
        ProvidersCase{"ElementNotAnObject", R"({"providers":[{"connected":true},"x"]})", false},
        ProvidersCase{"EmptyList", R"({"providers":[]})", false},
        ProvidersCase{"ListIsAnObject", R"({"providers":{"connected":true}})", false},
        ProvidersCase{"TopLevelArray", R"([{"connected":true}])", false},
        ProvidersCase{"NoBody", std::nullopt, false},
        // The built-in provider is always "connected" and takes nothing abroad.
        ProvidersCase{"OnlyDirect", R"({"providers":[{"id":"direct","connected":true}]})", false},
        ProvidersCase{"DirectAndAnUncheckedProxy",
                      R"({"providers":[{"id":"direct","connected":true},)"
                      R"({"id":"de-fra","cc":"de","connected":false}]})",
                      false},
        ProvidersCase{"DirectAndAWorkingProxy",
                      R"({"providers":[{"id":"direct","connected":true},)"
                      R"({"id":"de-fra","cc":"de","connected":true}]})",
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

// Beside the nine fields the page hears the helper's providers and its
// problems through a call of its own: after each load, and again only when
// they change, so a provider added meanwhile shows with the next push.
TEST_F(StatePushTest, TheProvidersAndProblemsReachThePageBesideTheState) {
  // The problems sent to the page come from this status record, with the non-string 7 dropped. The
  // empty problems list from /providers does not override them.
  json record = {{"needsAttention", true},
                 {"problems", {"a.example is not routed: no provider for DE is set up", 7}}};
  helperOn(8770, record);
  json providers = {{"providers",
                     {{{"id", "direct"},
                       {"name", "Direct (this machine)"},
                       {"cc", ""},
                       {"connected", true},
                       {"kind", "direct"},
                       {"state", "working"},
                       {"lastError", nullptr},
                       {"hint", "Always"}}}},
                    {"problems", json::array()}};
  http_.routePath(8770, "/providers", [&providers](const HttpRequest&) {
    return std::optional<FakeHttp::Reply>(FakeHttp::Reply{200, providers.dump(), Duration::zero()});
  });
  webView_.finishLoading();
  settle();
  // needsAttention sets the restart flag, and a list holding only "direct" leaves
  // providerConnected false.
  EXPECT_EQ(webView_.statePushes().back(),
            stateText(false, true, true, true, false, false, true, false, "8770"))
      << "direct alone is no connected provider";
  ASSERT_EQ(webView_.providerCalls().size(), 1u);
  // Keys come out sorted, and each provider carries only the fields shown.
  EXPECT_EQ(
      webView_.providerCalls()[0],
      "window.vwProviders && window.vwProviders({\"problems\":[\"a.example is not routed: no provider for DE "
      "is set up\"],\"providers\":[{\"cc\":\"\",\"connected\":true,\"hint\":\"Always\",\"id\":"
      "\"direct\",\"kind\":\"direct\",\"lastError\":null,\"name\":\"Direct (this machine)\","
      "\"state\":\"working\"}]})");

  pushOnce();
  EXPECT_EQ(webView_.providerCalls().size(), 1u) << "nothing new to say";

  // The person adds a provider for Germany in the control center.
  providers["providers"].push_back({{"id", "de-fra"},
                                    {"name", "Frankfurt"},
                                    {"cc", "de"},
                                    {"connected", false},
                                    {"kind", "ssh"},
                                    {"state", "not checked"},
                                    {"lastError", nullptr},
                                    {"hint", ""},
                                    {"user", "ann"}});
  // The new provider's "user" field does not appear in the forwarded text, because the substring
  // ends right after "state" with the closing brace.
  pushOnce();
  ASSERT_EQ(webView_.providerCalls().size(), 2u);
  EXPECT_NE(webView_.providerCalls()[1].find(R"({"cc":"de","connected":false,"hint":"","id":"de-fra",)"
                                             R"("kind":"ssh","lastError":null,"name":"Frankfurt",)"
                                             R"("state":"not checked"})"),
            std::string::npos)
      << webView_.providerCalls()[1];

  // A new load hears them again.
  webView_.finishLoading();
  settle();
  // A fresh load resends the list even though it has not changed since the last call.
  EXPECT_EQ(webView_.providerCalls().size(), 3u);
}

TEST_F(StatePushTest, WithoutAHelperThePageHearsThatNoProvidersAreKnown) {
  webView_.finishLoading();
  settle();
  // With no helper, providers is null rather than an empty list.
  EXPECT_EQ(webView_.providerCalls(),
            std::vector<std::string>{
                R"(window.vwProviders && window.vwProviders({"problems":[],"providers":null}))"});
}

TEST_F(StatePushTest, FailingProvidersStillPushTheRest) {
  helperOn(8770, kHealthy);
  http_.routePath(8770, "/providers", [](const HttpRequest&) { return std::optional<FakeHttp::Reply>(); });
  // With no /providers reply, only providerConnected is false. siteRouted still reads true from
  // kHealthy.
  EXPECT_EQ(pushOnce(), stateText(false, true, true, true, false, true, false, false, "8770"));
}

TEST_F(StatePushTest, ExtensionStateIsRememberedWhileSafariIsClosed) {
  helperOn(8770);
  safari_.setEnabled(true);
  workspace_.run("com.apple.Safari");
  EXPECT_EQ(pushOnce(), stateText(true, true, true, true, true, false, false, true, "8770"));
  // The enabled state read while the browser runs is kept for later pushes.
  EXPECT_EQ(vc_->lastKnownExtensionEnabled(), true);

  workspace_.quitAll("com.apple.Safari");
  safari_.setEnabled(false);  // would read "off" if it were asked
  // The journal is cleared so the count below reflects only the next push.
  journal_.clear();
  EXPECT_EQ(pushOnce(), stateText(true, true, true, true, true, false, false, false, "8770"));
  EXPECT_EQ(journal_.count("extension state dev.quillfern.veldway.Extension"), 0u)
      << "not asked while Safari is closed";

  // An error while Safari runs counts as off and is remembered.
  workspace_.run("com.apple.Safari");
  // nullopt stands for a failed query. It renders as off and replaces the remembered value.
  safari_.setEnabled(std::nullopt);
  EXPECT_EQ(pushOnce(), stateText(false, true, true, true, true, false, false, true, "8770"));
  EXPECT_EQ(vc_->lastKnownExtensionEnabled(), false);
}

// An install under Applications counts as stable, while a path under AppTranslocation does not.
TEST_F(StatePushTest, InstallStabilityFollowsTheBundleLocation) {
  helperOn(8770);
  bundle_.path = "/Users/tester/Applications/Veldway.app";
  EXPECT_EQ(pushOnce(), stateText(false, true, true, true, true, false, false, false, "8770"));
  bundle_.path = "/private/var/folders/x/AppTranslocation/1234/d/Veldway.app";
  EXPECT_EQ(pushOnce(), stateText(false, true, true, false, true, false, false, false, "8770"));
}

TEST_F(StatePushTest, TheTextIsEvaluatedOnTheMainQueue) {
  helperOn(8770);
  std::vector<Queue> queues;
  // Each evaluation records the queue it runs on.
  webView_.onEvaluate = [&] { queues.push_back(time_.currentQueue()); };
  vc_->pushState();
  settle();
  // The providers call and the state.
  EXPECT_EQ(queues, (std::vector<Queue>{Queue::Main, Queue::Main}));
}

struct IntentCase {
  const char* name;
  std::optional<json> intent;
  std::optional<json> seeds;
  // nullopt means no POST to /pending-seeds may happen.
  std::optional<json> expectedBody;  // POST /pending-seeds, or none
};

class IntentResendTest : public StatePushTest, public ::testing::WithParamInterface<IntentCase> {};

// A stored string intent wins and is sent as the only seed. An empty intent sends nothing, even
// when seeds are stored. A non-string intent falls back to the first seed, but only when every
// seed is a string and the first one is non-empty.
TEST_P(IntentResendTest, PushResendsTheStoredIntentWhileTheHelperRuns) {
  const auto& c = GetParam();
  helperOn(8771);
  // Optional inputs let a missing key be told apart from a stored empty value.
  if (c.intent) defaults_.set(ViewController::kIntentKey, *c.intent);
  if (c.seeds) defaults_.set(ViewController::kSeedsKey, *c.seeds);
  pushOnce();
  auto bodies = bodiesTo("/pending-seeds");
  if (!c.expectedBody) {
    EXPECT_TRUE(bodies.empty());
    return;
  }
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], *c.expectedBody);
  auto posts = http_.requestsTo("/pending-seeds");
  // The post goes to 8771, where the helper answered, not to the first port scanned.
  EXPECT_EQ(posts[0].port, 8771);
  EXPECT_EQ(posts[0].method, "POST");
}

INSTANTIATE_TEST_SUITE_P(
    Stored, IntentResendTest,
    ::testing::Values(IntentCase{"IntentWins", json("b.com"), json({"a.com", "c.com"}),
                                 json({{"seeds", {"b.com"}}, {"intent", "b.com"}})},
                      IntentCase{"FirstSeedWithoutIntent", std::nullopt, json({"a.com", "c.com"}),
                                 json({{"seeds", {"a.com"}}, {"intent", "a.com"}})},
                      IntentCase{"EmptyIntentWinsOverSeeds", json(""), json({"a.com"}), std::nullopt},
                      IntentCase{"IntentNotAStringFallsBackToSeeds", json(5), json({"a.com"}),
                                 json({{"seeds", {"a.com"}}, {"intent", "a.com"}})},
                      IntentCase{"EmptySeeds", std::nullopt, json::array(), std::nullopt},
                      IntentCase{"SeedsWithANumber", std::nullopt, json({"a.com", 1}), std::nullopt},
                      IntentCase{"EmptyFirstSeed", std::nullopt, json({"", "a.com"}), std::nullopt},
                      IntentCase{"NothingStored", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw::test
