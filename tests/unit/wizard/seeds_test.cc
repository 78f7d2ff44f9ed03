// The sites the user picks: storing them, telling the helper, routing them.
#include <gtest/gtest.h>

#include "unit/wizard/wizard_env.h"

namespace vw::test {
namespace {

using nlohmann::json;

class SeedsTest : public WizardTest {};

// seedsChanged is expected to store the list as given, drop any stored seed country, and post it
// to /pending-seeds with the first seed as the intent, so ["a.com","b.com"] goes out with intent
// "a.com".
TEST_F(SeedsTest, SeedsChangedStoresTheSeedsAndTellsTheHelper) {
  helperOn(8770);
  defaults_.set(ViewController::kSeedCcKey, "de");
  post("seedsChanged", R"({"seeds":["a.com","b.com"]})");
  settle();
  EXPECT_EQ(defaults_.object(ViewController::kSeedsKey), json({"a.com", "b.com"}));
  EXPECT_FALSE(defaults_.has(ViewController::kSeedCcKey));
  EXPECT_EQ(bodiesTo("/pending-seeds"),
            std::vector<json>{json({{"seeds", {"a.com", "b.com"}}, {"intent", "a.com"}})});
  auto sent = http_.requestsTo("/pending-seeds").at(0);
  EXPECT_EQ(sent.method, "POST");
  // This is the same 2.5 second limit the /status scan uses in the state push tests.
  EXPECT_EQ(sent.timeout, seconds(2.5));
  EXPECT_EQ(sent.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));

  post("seedsChanged", R"({"seeds":[]})");
  settle();
  EXPECT_EQ(defaults_.object(ViewController::kSeedsKey), json::array());
  EXPECT_EQ(bodiesTo("/pending-seeds").back(), json({{"seeds", json::array()}, {"intent", ""}}));
}

// A non-empty intent replaces the stored seeds with a one-element list. An empty intent removes
// the seeds key altogether and posts an empty list.
TEST_F(SeedsTest, IntentChangedStoresTheIntentAndReplacesOrClearsTheSeeds) {
  helperOn(8770);
  // Two unrelated seeds are stored first so the result shows they are replaced, not merged with
  // the intent.
  defaults_.set(ViewController::kSeedsKey, json({"x.com", "y.com"}));
  post("intentChanged", R"({"intent":"a.com"})");
  settle();
  EXPECT_EQ(defaults_.string(ViewController::kIntentKey), "a.com");
  EXPECT_EQ(defaults_.object(ViewController::kSeedsKey), json({"a.com"}));
  EXPECT_EQ(bodiesTo("/pending-seeds").back(), json({{"seeds", {"a.com"}}, {"intent", "a.com"}}));

  post("intentChanged", R"({"intent":""})");
  settle();
  EXPECT_EQ(defaults_.string(ViewController::kIntentKey), "");
  EXPECT_FALSE(defaults_.has(ViewController::kSeedsKey));
  EXPECT_EQ(bodiesTo("/pending-seeds").back(), json({{"seeds", json::array()}, {"intent", ""}}));
}

// With no helperOn call, nothing answers. The scan is expected to give up after twenty /status
// probes without posting the seeds and without writing any log line.
TEST_F(SeedsTest, PendingIntentWithoutAHelperIsDroppedSilently) {
  post("seedsChanged", R"({"seeds":["a.com"]})");
  settle();
  EXPECT_EQ(http_.requestsTo("/status").size(), 20u);
  EXPECT_TRUE(http_.requestsTo("/pending-seeds").empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SeedsTest, RouteSeedsAddsTheSiteStartsTheEngineClearsTheIntentAndOpensTheSite) {
  helperOn(8772);
  // The JSON escape \n becomes a newline inside cc. The expected /add body shows cc trimmed and
  // lowercased to "de", while the domain keeps its case, "Example.org".
  post("routeSeeds", "{\"seeds\":[\"Example.org\"],\"cc\":\"  DE \\n\"}");
  settle();

  ASSERT_EQ(bodiesTo("/add").size(), 1u);
  EXPECT_EQ(bodiesTo("/add")[0], json({{"domain", "Example.org"}, {"cc", "de"}}));
  EXPECT_EQ(bodiesTo("/up"), std::vector<json>{json::object()});
  EXPECT_EQ(bodiesTo("/pending-seeds"), std::vector<json>{json({{"seeds", json::array()}, {"intent", ""}})});
  EXPECT_EQ(workspace_.openedURLs(), std::vector<std::string>{"https://Example.org/"});
  EXPECT_EQ(pushes(), 1u);
  // Every POST must go to the port where the helper answered (8772 here), not to the first port
  // scanned.
  for (auto& r : http_.requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.port, 8772) << r.path;
    }
  }
  // The clearing push and the site come after the engine start.
  const double upAt = http_.requestsTo("/up")[0].at;
  // The at values are times on the test clock. GE allows the clearing push to share the instant of
  // /up.
  EXPECT_GE(http_.requestsTo("/pending-seeds")[0].at, upAt);
}

struct ProviderCase {
  const char* name;
  const char* providerJson;  // the body's "provider" value, or nullptr for none
  // nullopt means the /add body must carry no provider key at all.
  std::optional<std::string> sent;
};

class ProviderKeyTest : public SeedsTest, public ::testing::WithParamInterface<ProviderCase> {};

// "MullVad" becomes "mullvad", but " Wg " keeps its spaces as " wg ". An empty string or a
// non-string such as 7 is left out of /add rather than sent.
TEST_P(ProviderKeyTest, ProviderIsSentInLowerCaseOnlyWhenGiven) {
  helperOn(8770);
  std::string body = R"({"seeds":["a.com"],"cc":"fr")";
  // The body is built by appending text so that the Absent case has no provider key, which is not
  // the same as a null value.
  if (GetParam().providerJson) body += std::string(R"(,"provider":)") + GetParam().providerJson;
  body += "}";
  post("routeSeeds", body);
  settle();
  ASSERT_EQ(bodiesTo("/add").size(), 1u);
  json add = bodiesTo("/add")[0];
  // value() with a placeholder default makes a missing key fail as a readable mismatch instead of
  // a type error.
  if (GetParam().sent)
    EXPECT_EQ(add.value("provider", "<absent>"), *GetParam().sent);
  else
    EXPECT_FALSE(add.contains("provider")) << add.dump();
}

// Case names become the test names, so each must be a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Providers, ProviderKeyTest,
                         ::testing::Values(ProviderCase{"Absent", nullptr, std::nullopt},
                                           ProviderCase{"MixedCase", R"("MullVad")", "mullvad"},
                                           ProviderCase{"NotTrimmed", R"(" Wg ")", " wg "},
                                           ProviderCase{"Empty", R"("")", std::nullopt},
                                           ProviderCase{"NotAString", "7", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NoRequestCase {
  const char* name;
  const char* body;
};

class RouteSeedsRefusedTest : public SeedsTest, public ::testing::WithParamInterface<NoRequestCase> {};

// A refused body must cause not even a /status probe, so these checks happen before any helper is
// looked for.
TEST_P(RouteSeedsRefusedTest, SendsNothingAtAll) {
  helperOn(8770);
  post("routeSeeds", GetParam().body);
  settle();
  EXPECT_TRUE(http_.requests().empty());
  EXPECT_TRUE(workspace_.openedURLs().empty());
}

// The cases are a missing cc, a numeric cc, a cc that trims to empty, missing or empty seeds, and
// seeds holding a non-string.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RouteSeedsRefusedTest,
    ::testing::Values(NoRequestCase{"NoCc", R"({"seeds":["a.com"]})"},
                      NoRequestCase{"CcNotAString", R"({"seeds":["a.com"],"cc":49})"},
                      NoRequestCase{"BlankCc", "{\"seeds\":[\"a.com\"],\"cc\":\" \\t\\n \"}"},
                      NoRequestCase{"NoSeeds", R"({"cc":"de"})"},
                      NoRequestCase{"EmptySeeds", R"({"seeds":[],"cc":"de"})"},
                      NoRequestCase{"SeedsWithANumber", R"({"seeds":["a.com",1],"cc":"de"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The helper is set up without a connected provider. Routing must stop after one /status and one
// /providers request, with nothing opened and no push.
TEST_F(SeedsTest, NothingIsAddedWithoutAConnectedProvider) {
  helperOn(8770, json::object(), /*provider=*/false);
  post("routeSeeds", R"({"seeds":["a.com"],"cc":"de"})");
  settle();
  EXPECT_EQ(http_.requestsTo("/status").size(), 1u);
  EXPECT_EQ(http_.requestsTo("/providers").size(), 1u);
  // A total of two proves that no /add, /up or /pending-seeds request was made.
  EXPECT_EQ(http_.requests().size(), 2u);
  EXPECT_TRUE(workspace_.openedURLs().empty());
  EXPECT_EQ(pushes(), 0u);
}

// Routing needs a way out for the country; the built-in "direct" is none.
struct WayOutCase {
  const char* name;
  const char* providers;  // GET /providers
  const char* route;      // the routeSeeds body
  // When true, exactly one /add and one /up are expected. When false, neither.
  bool added;
};
// gtest then prints only the case name in failure output instead of the raw bytes of the struct.
void PrintTo(const WayOutCase& c, std::ostream* os) { *os << c.name; }
class WayOutTest : public SeedsTest, public ::testing::WithParamInterface<WayOutCase> {};

// A site is added when a non-direct provider has the requested country, even if it is unchecked,
// or when the body names a listed provider id, whatever its country. "direct" only counts when it
// is named.
TEST_P(WayOutTest, SitesAreAddedOnlyWithAWayOut) {
  helperOn(8770);
  // The lambda needs no capture because gtest's GetParam is static.
  http_.routePath(8770, "/providers", [](const HttpRequest&) {
    return std::optional<FakeHttp::Reply>(
        FakeHttp::Reply{200, std::string(GetParam().providers), Duration::zero()});
  });
  post("routeSeeds", GetParam().route);
  settle();
  EXPECT_EQ(bodiesTo("/add").size(), GetParam().added ? 1u : 0u);
  EXPECT_EQ(http_.requestsTo("/up").size(), GetParam().added ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Providers, WayOutTest,
    ::testing::Values(
        WayOutCase{"OnlyDirect", R"({"providers":[{"id":"direct","cc":"","connected":true}]})",
                   R"({"seeds":["a.com"],"cc":"de"})", false},
        WayOutCase{
            "UncheckedProviderOfTheCountry",
            R"({"providers":[{"id":"direct","cc":"","connected":true},{"id":"de-fra","cc":"de","connected":false}]})",
            R"({"seeds":["a.com"],"cc":"de"})", true},
        WayOutCase{
            "UncheckedProviderOfAnotherCountry",
            R"({"providers":[{"id":"direct","cc":"","connected":true},{"id":"nl-ams","cc":"nl","connected":false}]})",
            R"({"seeds":["a.com"],"cc":"de"})", false},
        WayOutCase{
            "PinnedProviderListed",
            R"({"providers":[{"id":"direct","cc":"","connected":true},{"id":"tor","cc":"se","connected":false}]})",
            R"({"seeds":["a.com"],"cc":"de","provider":"tor"})", true},
        WayOutCase{"DirectNamedByThePerson", R"({"providers":[{"id":"direct","cc":"","connected":true}]})",
                   R"({"seeds":["a.com"],"cc":"de","provider":"direct"})", true}),
    [](const auto& info) { return std::string(info.param.name); });

// All three /add requests are sent at once. /up waits for the slowest reply, even though one reply
// is a 500, and only the first seed is opened.
TEST_F(SeedsTest, ThreeAddsRunTogetherAndOneUpFollowsTheLast) {
  helperOn(8770);
  // Replies arrive out of order; one of them fails.
  http_.routePath(8770, "/add", [](const HttpRequest& r) {
    const std::string domain = json::parse(*r.body)["domain"];
    // Latencies of 0.9, 0.2 and 0.5 seconds make the replies arrive as b, c, a, which is not
    // request order. That way a single /up can only land at +0.9 if it waits for all of them.
    const double latency = domain == "a.com" ? 0.9 : domain == "b.com" ? 0.2 : 0.5;
    const int status = domain == "b.com" ? 500 : 200;
    return std::optional<FakeHttp::Reply>(FakeHttp::Reply{status, std::string("{}"), seconds(latency)});
  });
  post("routeSeeds", R"({"seeds":["a.com","b.com","c.com"],"cc":"nl"})");
  settle();

  auto adds = http_.requestsTo("/add");
  ASSERT_EQ(adds.size(), 3u);
  std::vector<std::string> domains;
  for (auto& a : adds) {
    domains.push_back(a.jsonBody().value()["domain"]);
    // Comparing with the first request shows no /add waited for a reply before being sent.
    EXPECT_DOUBLE_EQ(a.at, adds[0].at) << "all start at once";
  }
  // Requests are recorded in seed order even though the replies come back shuffled.
  EXPECT_EQ(domains, (std::vector<std::string>{"a.com", "b.com", "c.com"}));
  auto ups = http_.requestsTo("/up");
  ASSERT_EQ(ups.size(), 1u);
  // The tolerance absorbs floating-point error from adding 0.9 to the start time.
  EXPECT_NEAR(ups[0].at, adds[0].at + 0.9, 1e-9) << "after the slowest /add";
  EXPECT_EQ(workspace_.openedURLs(), std::vector<std::string>{"https://a.com/"});
  EXPECT_EQ(pushes(), 1u);
}

TEST_F(SeedsTest, AFailedUpStillClearsOpensAndRefreshes) {
  helperOn(8770);
  // An empty optional means /up never gets a reply.
  http_.routePath(8770, "/up", [](const HttpRequest&) { return std::optional<FakeHttp::Reply>(); });
  post("routeSeeds", R"({"seeds":["a.com"],"cc":"de"})");
  settle();
  EXPECT_EQ(bodiesTo("/pending-seeds").size(), 1u);
  EXPECT_EQ(workspace_.openedURLs().size(), 1u);
  EXPECT_EQ(pushes(), 1u);
}

TEST_F(SeedsTest, ASeedThatMakesNoURLIsAddedButNotOpened) {
  helperOn(8770);
  post("routeSeeds", R"({"seeds":["not a host"],"cc":"de"})");
  settle();
  EXPECT_EQ(bodiesTo("/add").size(), 1u);
  EXPECT_TRUE(workspace_.openedURLs().empty());
  EXPECT_EQ(pushes(), 1u);
}

}  // namespace
}  // namespace vw::test
