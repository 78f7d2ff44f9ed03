/*
 * Tests the helper as the control server drives it: each request goes through ControlApi::handle
 * with a reply callback, and the status record is read back by parsing Helper::statusBody(). The
 * helper runs on fakes: a MemoryStateStore whose saves can fail, be locked or be replaced by
 * another helper's state; a FakeEngine whose start, self-check, port and counters the test sets; a
 * RecordingLog; and a clock that reads the fixture's now_. Each test changes one input, such as
 * the clock, a store flag or the engine's counters, and then checks the reply, the saved state and
 * the status record.
 */
#include "helperd/helper.h"

#include <gtest/gtest.h>

#include "helperd/base/blocking_work.h"
#include "helperd/control/control_api.h"
#include "helperd/state/provider_catalog.h"
#include "helperd/state/state_store.h"
#include "helperd_fakes.h"

namespace vw::helperd {
namespace {

using nlohmann::json;
using test::FakeEngine;
using test::RecordingLog;
using test::TempDir;

// The helper behind its control interface, on fakes: every request goes
// through ControlApi exactly as the server hands it over.
class HelperdHelperTest : public ::testing::Test {
 protected:
  // Runs in the constructor body, after every member has been built. A fresh store does not ask
  // for the engine, so start() brings nothing up here.
  HelperdHelperTest() { helper_.start(); }

  // With the default fakes the reply arrives before handle() returns. If a completion is held
  // back, the expectation fails and a status-0 reply is returned so the test can go on.
  Reply call(Route route, std::string_view body = "{}") {
    std::optional<Reply> reply;
    api_.handle(route, body, [&](Reply r) { reply = std::move(r); });
    EXPECT_TRUE(reply) << "no reply yet";
    return reply.value_or(Reply{0, "{}"});
  }
  // Parsed again on every call, so each read shows the helper as it is now.
  json status() { return json::parse(helper_.statusBody()); }

  TempDir dir_;
  RecordingLog log_;
  MemoryStateStore store_;
  // Points at a providers file in the test's own folder, which a test may write before the catalog
  // is read.
  ProviderCatalog providers_{dir_.path() / "providers.json", log_};
  FakeEngine engine_;
  // Read by the helper through the lambda below. Tests move it forward to stamp later times; its
  // start value, 1000, becomes addedAt in the Add test.
  double now_ = 1000;
  // Declared after everything it refers to, because members are built in declaration order. The
  // version, launch-agent flag and pid show up in the status record as helperVersion, launchAgent
  // and pid.
  Helper helper_{
      HelperIdentity{"1.0.0", false, 4242, 999}, store_, providers_, engine_, log_, [this] { return now_; }};
  // Built last, because it wraps the finished helper.
  ControlApi api_{helper_};
};

TEST_F(HelperdHelperTest, FreshStatusRecordIsDerivedFromState) {
  const json s = status();
  EXPECT_EQ(s["app"], "veldway");
  EXPECT_EQ(s["helperVersion"], "1.0.0");
  EXPECT_EQ(s["launchAgent"], false);
  EXPECT_EQ(s["pid"], 4242);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["sites"], json::object());
  EXPECT_EQ(s["siteCount"], 0);
  EXPECT_EQ(s["proxyPortOpen"], false);
  EXPECT_EQ(s["proxyTrafficOk"], true);
  EXPECT_EQ(s["needsAttention"], false);
  EXPECT_EQ(s["active"], false);
  EXPECT_EQ(s["isOurs"], false);
  EXPECT_EQ(s["proxyPort"], nullptr);
  // With no seeds stored, the record still carries both keys: an empty list and an empty intent.
  EXPECT_EQ(s["pendingSeeds"], (json{{"seeds", json::array()}, {"intent", ""}}));
}

// Domain and provider are lowercased on the way in ("Example.com" becomes "example.com", "Direct"
// becomes "direct"), and the same domain added twice is one site.
TEST_F(HelperdHelperTest, AddStoresSitesAndTheProviderChoice) {
  Reply r = call(Route::Add, R"({"domain":"Example.com","cc":"DE","provider":"Direct"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The second Add is stamped 2000, so updatedAt moves while addedAt stays 1000.
  now_ = 2000;
  // Gives no provider, so the site keeps "direct" from the first Add.
  r = call(Route::Add, R"({"domain":"example.com","cc":"nl"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // An empty provider stores no provider key for the site.
  r = call(Route::Add, R"({"domain":"bbc.co.uk","cc":"gb","provider":""})");
  ASSERT_EQ(r.status, 200) << r.body;

  const json s = status();
  EXPECT_EQ(s["siteCount"], 2);
  // Updated in place: new country, the provider it had, first-added time kept.
  json settings = s["sites"]["example.com"];
  // Site entries in the record also carry traffic counters; they are dropped here so that only the
  // stored settings are compared.
  for (const char* counter : {"requests", "bytesSent", "bytesReceived", "lastUsedAt", "lastError"})
    settings.erase(counter);
  EXPECT_EQ(settings,
            (json{{"cc", "nl"}, {"provider", "direct"}, {"addedAt", 1000.0}, {"updatedAt", 2000.0}}));
  EXPECT_FALSE(s["sites"]["bbc.co.uk"].contains("provider"));
  // The empty provider of the bbc.co.uk Add does not clear the current provider.
  EXPECT_EQ(s["provider"], "direct");
  // The saved copy equals the helper's state, so every accepted change was written.
  EXPECT_EQ(store_.stored, helper_.state());
}

// An Add identical to what is stored is a no-op: no save, and updatedAt stays 1000 even though the
// clock says 5000.
TEST_F(HelperdHelperTest, RepeatingAnAddChangesNothing) {
  ASSERT_EQ(call(Route::Add, R"({"domain":"example.com","cc":"de"})").status, 200);
  const int saves = store_.saves;
  now_ = 5000;
  ASSERT_EQ(call(Route::Add, R"({"domain":"example.com","cc":"de"})").status, 200);
  EXPECT_EQ(store_.saves, saves);
  EXPECT_EQ(status()["sites"]["example.com"]["updatedAt"], 1000.0);
}

TEST_F(HelperdHelperTest, RemoveForgetsASiteWhateverItsSpelling) {
  ASSERT_EQ(call(Route::Add, R"({"domain":"gone.example","cc":"de"})").status, 200);
  ASSERT_EQ(call(Route::Add, R"({"domain":"kept.example","cc":"de"})").status, 200);
  // The name is trimmed, lowercased and loses its trailing dot: " Gone.EXAMPLE. " becomes
  // "gone.example".
  Reply r = call(Route::Remove, R"({"domain":" Gone.EXAMPLE. "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body),
            (json{{"ok", true}, {"domain", "gone.example"}, {"removed", true}, {"siteCount", 1}}));
  EXPECT_EQ(store_.stored.sites.count("gone.example"), 0u);
  EXPECT_EQ(status()["sites"].count("gone.example"), 0u);
  EXPECT_TRUE(log_.contains("site removed: gone.example"));

  // Again: nothing to remove, nothing saved, still a success.
  const int saves = store_.saves;
  r = call(Route::Remove, R"({"domain":"gone.example"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["removed"], false);
  EXPECT_EQ(store_.saves, saves);

  // A removal that cannot be saved keeps the site and says so.
  store_.failSaves = true;
  // Saving fails, so the removal is rolled back: kept.example stays and the count is still 1.
  r = call(Route::Remove, R"({"domain":"kept.example"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(status()["siteCount"], 1);
}

// Every case must give 400 with ok false and a string error, and none may touch the state, the
// store, the engine or the open-options count.
TEST_F(HelperdHelperTest, MalformedBodiesAreRefusedWithoutChangingAnything) {
  ASSERT_EQ(call(Route::Add, R"({"domain":"keep.example","cc":"de"})").status, 200);
  ASSERT_EQ(call(Route::PendingSeeds, R"({"seeds":["keep.example"],"intent":"keep.example"})").status, 200);
  const HelperState before = helper_.state();
  const int saves = store_.saves;
  // Forty arrays nested inside each other; the Add carrying this as an extra field is refused.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const struct {
    Route route;
    std::string body;
  } cases[] = {
      {Route::Add, ""},
      {Route::Add, "{"},
      {Route::Add, "[]"},
      {Route::Add, "\"text\""},
      {Route::Add, "{} trailing"},
      {Route::Add, R"({"cc":"de"})"},
      {Route::Add, R"({"domain":"a.example"})"},
      {Route::Add, R"({"domain":5,"cc":"de"})"},
      {Route::Add, R"({"domain":"a.example","cc":["de"]})"},
      {Route::Add, R"({"domain":"a.example","cc":"de","provider":null})"},
      {Route::Add, R"({"domain":"a example","cc":"de"})"},
      {Route::Add, R"({"domain":"a.example","cc":"xyz"})"},
      {Route::Add, R"({"domain":"a.example","cc":"de","provider":"no/such"})"},
      {Route::Add, R"({"domain":"a.example","cc":"de","x":)" + deep + "}"},
      {Route::Remove, "{}"},
      {Route::Remove, R"({"domain":["keep.example"]})"},
      {Route::Remove, R"({"domain":"keep example"})"},
      {Route::PendingSeeds, R"({"intent":"x"})"},
      {Route::PendingSeeds, R"({"seeds":"a.example"})"},
      {Route::PendingSeeds, R"({"seeds":["a.example",7]})"},
      {Route::PendingSeeds, R"({"seeds":[],"intent":0})"},
      {Route::PendingSeeds, R"({"seeds":[")" + std::string(300, 'a') + R"("]})"},
      {Route::Up, "null"},
      {Route::OpenOptions, "[]"},
  };
  // Runs after one accepted Add and one accepted PendingSeeds, so "before" is a non-empty state
  // that a wrongly accepted case would alter.
  for (const auto& c : cases) {
    const Reply r = call(c.route, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    const json body = json::parse(r.body);
    EXPECT_EQ(body["ok"], false) << c.body;
    EXPECT_TRUE(body["error"].is_string()) << c.body;
  }
  EXPECT_EQ(helper_.state(), before);
  EXPECT_EQ(store_.saves, saves);
  EXPECT_EQ(engine_.ups, 0);
  EXPECT_EQ(helper_.openOptionsRequests(), 0u);
}

TEST_F(HelperdHelperTest, PendingSeedsAreStoredAndShown) {
  ASSERT_EQ(call(Route::PendingSeeds, R"({"seeds":["a.example","b.example"],"intent":"a.example"})").status,
            200);
  EXPECT_EQ(status()["pendingSeeds"], (json{{"seeds", {"a.example", "b.example"}}, {"intent", "a.example"}}));
  // The application clears the choice with empty values.
  ASSERT_EQ(call(Route::PendingSeeds, R"({"seeds":[],"intent":""})").status, 200);
  EXPECT_EQ(status()["pendingSeeds"], (json{{"seeds", json::array()}, {"intent", ""}}));
  // Clearing stores a default-built PendingSeeds, not a list holding an empty seed.
  EXPECT_EQ(store_.stored.pendingSeeds, PendingSeeds{});
}

// Each request adds one; the count appears in the status record.
TEST_F(HelperdHelperTest, OpenOptionsRequestsAreCounted) {
  ASSERT_EQ(call(Route::OpenOptions).status, 200);
  ASSERT_EQ(call(Route::OpenOptions).status, 200);
  EXPECT_EQ(status()["openOptionsRequests"], 2);
}

TEST_F(HelperdHelperTest, UpAnswersOkOnlyWhenTheEngineRuns) {
  // The fake now refuses to start and reports its "no free proxy port" fault, which becomes the
  // first problem in the record.
  engine_.canStart = false;
  Reply r = call(Route::Up);
  EXPECT_EQ(r.status, 503);
  json s = status();
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["needsAttention"], true);
  EXPECT_NE(s["problems"][0].get<std::string>().find("no free proxy port"), std::string::npos);
  // The wish is saved even though the start failed, so a later health tick retries it.
  EXPECT_TRUE(store_.stored.engineWanted);  // wanted: tried again later

  engine_.canStart = true;
  r = call(Route::Up);
  EXPECT_EQ(r.status, 200) << r.body;
  s = status();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["proxyPortOpen"], true);
  EXPECT_EQ(s["needsAttention"], false);
  // The fake picks 8790 when no port is preferred; the helper stores it as the port to ask for
  // next time.
  EXPECT_EQ(s["proxyPort"], 8790);
  EXPECT_EQ(store_.stored.proxyPort, 8790);  // kept for the next start
}

TEST_F(HelperdHelperTest, UpRepliesOnlyAfterTheEngineHasChecked) {
  // The fake keeps up()'s completion in engine_.held until the test calls it, so the reply can be
  // checked for before and after.
  engine_.holdCompletions = true;
  std::optional<Reply> reply;
  api_.handle(Route::Up, "{}", [&](Reply r) { reply = std::move(r); });
  EXPECT_FALSE(reply);
  ASSERT_EQ(engine_.held.size(), 1u);
  engine_.held[0]();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(HelperdHelperTest, FailedSelfCheckShowsAsTrafficNotOk) {
  engine_.trafficOk = false;
  // The engine runs, so /up succeeds; only the self-check's traffic result is false.
  ASSERT_EQ(call(Route::Up).status, 200);  // it runs; the traffic is what is wrong
  const json s = status();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["proxyTrafficOk"], false);
}

TEST_F(HelperdHelperTest, LostListenerNeedsAttentionAndTheHealthTickBringsItBack) {
  ASSERT_EQ(call(Route::Up).status, 200);
  engine_.loseListener();
  json s = status();
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["needsAttention"], true);

  // The engine is still wanted, so the tick calls up() again, with 8790, the port the browser's
  // setting already names.
  helper_.healthTick();
  EXPECT_EQ(engine_.ups, 2);
  EXPECT_EQ(engine_.lastPreferredPort, 8790);  // the port the browser knows
  s = status();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["needsAttention"], false);
}

// With the engine not wanted, a tick neither starts nor checks it. Once it runs, a tick calls
// check() and leaves it running: ups stays 1.
TEST_F(HelperdHelperTest, HealthTickChecksARunningEngineAndLeavesAnUnwantedOneAlone) {
  helper_.healthTick();
  EXPECT_EQ(engine_.ups, 0);
  EXPECT_EQ(engine_.checks, 0);
  ASSERT_EQ(call(Route::Up).status, 200);
  helper_.healthTick();
  EXPECT_EQ(engine_.ups, 1);
  EXPECT_EQ(engine_.checks, 1);
}

TEST_F(HelperdHelperTest, ChangeThatCannotBeSavedIsUndoneAndReported) {
  ASSERT_EQ(call(Route::Add, R"({"domain":"kept.example","cc":"de"})").status, 200);
  // The failed save undoes the Add: one site stays, the record needs attention, and the store's
  // message is logged.
  store_.failSaves = true;
  const Reply r = call(Route::Add, R"({"domain":"lost.example","cc":"de"})");
  EXPECT_EQ(r.status, 500);
  json s = status();
  EXPECT_EQ(s["siteCount"], 1);
  EXPECT_EQ(s["needsAttention"], true);
  EXPECT_TRUE(log_.contains("could not save state: disk full"));

  // Once saves work again, the same Add succeeds and the attention flag clears.
  store_.failSaves = false;
  ASSERT_EQ(call(Route::Add, R"({"domain":"lost.example","cc":"de"})").status, 200);
  s = status();
  EXPECT_EQ(s["siteCount"], 2);
  EXPECT_EQ(s["needsAttention"], false);
}

// changedElsewhere tells the helper that the store now holds state written by another helper. The
// next change is made on top of that copy, so all three sites survive.
TEST_F(HelperdHelperTest, ChangesBuildOnWhatAnotherHelperStored) {
  ASSERT_EQ(call(Route::Add, R"({"domain":"mine.example","cc":"de"})").status, 200);
  HelperState theirs = store_.stored;
  theirs.sites["theirs.example"] = SiteSettings{"fr", "", 1, 1};
  store_.stored = theirs;
  store_.changedElsewhere = true;

  ASSERT_EQ(call(Route::Add, R"({"domain":"third.example","cc":"it"})").status, 200);
  EXPECT_EQ(store_.stored.sites.size(), 3u);
  EXPECT_EQ(status()["siteCount"], 3);
}

// A helper of its own, with a store that already wants the engine on 8793: start() brings it up on
// that port at once.
TEST_F(HelperdHelperTest, StartBringsBackAnEngineThatWasUp) {
  MemoryStateStore store;
  store.stored.engineWanted = true;
  store.stored.proxyPort = 8793;
  FakeEngine engine;
  Helper helper(HelperIdentity{"1.0.0", true, 1, 1}, store, providers_, engine, log_, [] { return 1.0; });
  helper.start();
  EXPECT_EQ(engine.ups, 1);
  EXPECT_EQ(engine.lastPreferredPort, 8793);
  EXPECT_EQ(json::parse(helper.statusBody())["launchAgent"], true);
}

// statusBody() is stable while nothing changes. It changes after a request, and also after an
// engine change alone, such as a lost listener bumping the engine's generation.
TEST_F(HelperdHelperTest, StatusFollowsEveryChange) {
  ASSERT_EQ(call(Route::Up).status, 200);
  const std::string first = helper_.statusBody();
  EXPECT_EQ(helper_.statusBody(), first);
  ASSERT_EQ(call(Route::OpenOptions).status, 200);
  EXPECT_NE(helper_.statusBody(), first);
  const std::string second = helper_.statusBody();
  engine_.loseListener();  // an engine-side change alone
  EXPECT_NE(helper_.statusBody(), second);
}

// The test writes no providers file, so only the built-in direct entry is listed; it counts as
// connected and working.
TEST_F(HelperdHelperTest, ProvidersAlwaysIncludeDirect) {
  const Reply r = call(Route::Providers);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body),
            (json{{"providers",
                   {{{"id", "direct"},
                     {"name", "Direct (this machine)"},
                     {"cc", ""},
                     {"connected", true},
                     {"type", "direct"},
                     {"lastCheckAt", nullptr},
                     {"lastError", nullptr},
                     {"kind", "direct"},
                     {"host", ""},
                     {"port", 0},
                     {"login", false},
                     {"user", ""},
                     {"checked", true},
                     {"state", "working"},
                     {"hint", "Always available; it routes nothing through another country."},
                     {"passwordIn", nullptr},
                     {"passwordNote", ""}}}},
                  {"problems", json::array()}}));
}

TEST_F(HelperdHelperTest, ALockedStateFileRefusesTheChangeAndSaysWhy) {
  // The store reports its lock held by someone else. The Add is refused with 500, and the reason
  // is both returned and kept as the only problem until a later save succeeds.
  store_.lockBusy = true;
  const Reply r = call(Route::Add, R"({"domain":"late.example","cc":"de"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(json::parse(r.body)["error"].get<std::string>().find("locked by another process"),
            std::string::npos);
  json s = status();
  EXPECT_EQ(s["siteCount"], 0);
  EXPECT_EQ(s["needsAttention"], true);
  ASSERT_EQ(s["problems"].size(), 1u);
  EXPECT_EQ(s["problems"][0], "state not saved: locked by another process");

  store_.lockBusy = false;
  ASSERT_EQ(call(Route::Add, R"({"domain":"late.example","cc":"de"})").status, 200);
  EXPECT_EQ(status()["problems"], json::array());
}

TEST_F(HelperdHelperTest, UpIsOkOnlyWhenTheEngineRunsAndThatWishIsSaved) {
  // The engine starts but its wish cannot be saved. The reply is 500, yet it says running is true,
  // and the stored wish stays false.
  store_.failSaves = true;
  Reply r = call(Route::Up);
  EXPECT_EQ(r.status, 500) << r.body;
  const json body = json::parse(r.body);
  EXPECT_EQ(body["running"], true);
  EXPECT_NE(body["error"].get<std::string>().find("could not be saved"), std::string::npos);
  EXPECT_EQ(status()["running"], true);
  EXPECT_EQ(status()["needsAttention"], true);
  EXPECT_FALSE(store_.stored.engineWanted);

  store_.failSaves = false;
  r = call(Route::Up);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(store_.stored.engineWanted);
}

// The browser's setting names the engine's port: a port taken only because
// the usual one was busy (another helper still had it) is not remembered.
TEST_F(HelperdHelperTest, TheFirstEnginePortIsKeptAndABusyOnesStandInIsNot) {
  // The first start on the usual port saves 8790.
  ASSERT_EQ(call(Route::Up).status, 200);
  EXPECT_EQ(store_.stored.proxyPort, 8790);

  engine_.stop();
  // The fake moves to the next port when the preferred one is busy: 8790 becomes 8791. The 8791
  // fallback is not stored, so the store keeps 8790.
  engine_.busyPort = 8790;
  ASSERT_EQ(call(Route::Up).status, 200);
  EXPECT_EQ(status()["proxyPort"], 8791);
  EXPECT_EQ(store_.stored.proxyPort, 8790);

  // While the usual port stays busy, the periodic check leaves the engine
  // where it is; once it is free, asks the engine for it again.
  helper_.healthTick();
  EXPECT_EQ(status()["proxyPort"], 8791);
  engine_.busyPort = 0;
  // Once 8790 is free again, the tick asks for 8790 and the engine moves back to it.
  helper_.healthTick();
  EXPECT_EQ(engine_.lastPreferredPort, 8790);
  EXPECT_EQ(status()["proxyPort"], 8790);
  EXPECT_EQ(store_.stored.proxyPort, 8790);
}

// Store work waits in a queue the test releases: the event thread answers
// from what it has until the job is done, and replies only afterwards.
TEST(HelperdHelperStoreWorkTest, ChangesAreSavedOffTheEventThreadAndRepliedAfterwards) {
  // Queues each blocking job and its continuation instead of running them, so the test decides
  // when store work happens.
  class QueuedWork final : public BlockingWork {
   public:
    void run(std::function<void()> work, std::function<void()> then) override {
      jobs.emplace_back(std::move(work), std::move(then));
    }
    // Runs jobs first in, first out: the work, then its continuation. Jobs queued while it runs
    // are picked up too, because the loop checks for an empty queue each time.
    void runAll() {
      while (!jobs.empty()) {
        // The job is moved out and erased before it runs, because running it may queue more work
        // and reallocate the vector.
        auto job = std::move(jobs.front());
        jobs.erase(jobs.begin());
        job.first();
        job.second();
      }
    }
    std::vector<std::pair<std::function<void()>, std::function<void()>>> jobs;
  };
  TempDir dir;
  RecordingLog log;
  MemoryStateStore store;
  ProviderCatalog providers{dir.path() / "providers.json", log};
  FakeEngine engine;
  QueuedWork work;
  // The last argument routes the helper's store work through the queue above.
  Helper helper{
      HelperIdentity{"1.0.0", false, 1, 1}, store, providers, engine, log, [] { return 5.0; }, &work};
  ControlApi api{helper};
  helper.start();

  std::vector<int> replies;
  api.handle(Route::Add, R"({"domain":"a.example","cc":"de"})",
             [&](Reply r) { replies.push_back(r.status); });
  api.handle(Route::Add, R"({"domain":"b.example","cc":"de"})",
             [&](Reply r) { replies.push_back(r.status); });
  // Nothing has run yet: no replies, no saves, and the status still shows the state from before
  // both Adds.
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(store.saves, 0);
  EXPECT_EQ(json::parse(helper.statusBody())["siteCount"], 0);
  EXPECT_EQ(work.jobs.size(), 2u);

  // Two saves, and two sites in the store, show that the second job worked on the result of the
  // first.
  work.runAll();
  EXPECT_EQ(replies, (std::vector<int>{200, 200}));
  EXPECT_EQ(store.saves, 2);
  // The second change was applied on top of the first, not on the stale copy.
  EXPECT_EQ(store.stored.sites.size(), 2u);
  EXPECT_EQ(json::parse(helper.statusBody())["siteCount"], 2);

  // /up is answered once the engine's first port is stored too, so that a
  // helper restarted right after the answer comes back on that port.
  int upStatus = 0;
  int storedPortAtReply = -1;
  // Records the stored port at the moment the reply is delivered, to show it was saved before the
  // answer.
  api.handle(Route::Up, "{}", [&](Reply r) {
    upStatus = r.status;
    storedPortAtReply = store.stored.proxyPort;
  });
  work.runAll();
  EXPECT_EQ(upStatus, 200);
  EXPECT_EQ(storedPortAtReply, 8790);
}

}  // namespace
}  // namespace vw::helperd

namespace vw::helperd {
namespace {

// The helper must hand the engine routing input built from the stored sites and the providers
// file.
TEST_F(HelperdHelperTest, EngineRoutesByTheStoredSitesAndTheProvidersFile) {
  test::writeText(
      dir_.path() / "providers.json",
      R"({"providers": [{"id": "nl-ams", "cc": "nl", "proxy": "socks5://ann:pw@10.1.2.3:1080"}]})");
  // Reads the providers file just written, so that the Add below can name nl-ams.
  helper_.providersBody();
  ASSERT_EQ(call(Route::Add, R"({"domain": "Example.COM", "cc": "NL", "provider": "nl-ams"})").status, 200);
  // This is the last input the fake received through setRoutes().
  const RoutingInput& r = engine_.routes;
  ASSERT_EQ(r.sites.size(), 1u);
  EXPECT_EQ(r.sites.at("example.com"), (SiteRoute{"nl", "nl-ams"}));
  EXPECT_EQ(r.currentProvider, "nl-ams");
  // Direct always comes first, with no upstream. After it come the file's providers, whose proxy
  // URL is split into kind, host, port, user and password.
  ASSERT_EQ(r.providers.size(), 2u);
  EXPECT_EQ(r.providers[0].id, "direct");
  EXPECT_EQ(r.providers[0].upstream.kind, UpstreamKind::None);
  EXPECT_EQ(r.providers[1].upstream, (Upstream{UpstreamKind::Socks5, "10.1.2.3", 1080, "ann", "pw"}));
  // Unchanged input is not handed over again.
  const int updates = engine_.routeUpdates;
  // The tick finds the routing input unchanged and does not call setRoutes() again.
  helper_.healthTick();
  EXPECT_EQ(engine_.routeUpdates, updates);
}

// Ages count back from now_, and a negative age means never. "active" needs a recent PAC fetch or
// recent chosen-site traffic while the engine runs; "isOurs" also needs that recent evidence to be
// on the running port, 8790. For example, a PAC fetched 99999 s ago on 8790 is stale, and traffic
// 30 s ago on 8795 gives active true but isOurs false.
TEST_F(HelperdHelperTest, ActiveAndIsOursFollowWhatBrowsersDidThroughThisPort) {
  struct Case {
    const char* name;
    bool running;
    double pacAgo;  // < 0: never
    int pacPort;
    double trafficAgo;  // < 0: never
    int trafficPort;
    bool active;
    bool isOurs;
  };
  const Case cases[] = {
      {"nothing yet", true, -1, 0, -1, 0, false, false},
      {"PAC fetched from this port", true, 5, 8790, -1, 0, true, true},
      {"PAC fetched from an old port", true, 5, 8791, -1, 0, true, false},
      {"PAC fetched long ago", true, kEngineInUseSeconds + 1, 8790, -1, 0, false, false},
      {"chosen site's traffic on this port", true, -1, 0, 30, 8790, true, true},
      {"old PAC, fresh traffic on an old port", true, 99999, 8790, 30, 8795, true, false},
      {"engine not running", false, 5, 8790, 5, 8790, false, false},
  };
  for (const auto& c : cases) {
    engine_.canStart = true;
    if (c.running) {
      ASSERT_EQ(call(Route::Up).status, 200);
    } else {
      engine_.stop();
    }
    // Counters are reset each round, so no case inherits the previous case's evidence.
    engine_.counters = EngineSnapshot{};
    if (c.pacAgo >= 0) engine_.counters.pacFetchedAt = now_ - c.pacAgo;
    engine_.counters.pacFetchedPort = c.pacPort;
    if (c.trafficAgo >= 0) engine_.counters.chosenTrafficAt = now_ - c.trafficAgo;
    engine_.counters.chosenTrafficPort = c.trafficPort;
    // Bumps the fake's generation so the helper reads the new snapshot.
    engine_.touch();
    const json s = status();
    EXPECT_EQ(s["active"], c.active) << c.name;
    EXPECT_EQ(s["isOurs"], c.isOurs) << c.name;
  }
}

// No engine change is needed: moving the clock past kEngineInUseSeconds since the PAC fetch is
// enough to turn active off.
TEST_F(HelperdHelperTest, ActiveEndsWithTimeAlone) {
  ASSERT_EQ(call(Route::Up).status, 200);
  engine_.counters.pacFetchedAt = now_;
  engine_.counters.pacFetchedPort = 8790;
  engine_.touch();
  EXPECT_EQ(status()["active"], true);
  now_ += kEngineInUseSeconds + 1;
  EXPECT_EQ(status()["active"], false);
}

// Unrouted sites only count as problems while the engine is wanted; before /up the list is empty.
TEST_F(HelperdHelperTest, UnroutedSitesAndProvidersThatDoNotCarryTrafficAreReported) {
  ASSERT_EQ(call(Route::Add, R"({"domain": "example.com", "cc": "se"})").status, 200);
  // Not wanted yet: nothing to complain about.
  EXPECT_EQ(status()["problems"], json::array());
  ASSERT_EQ(call(Route::Up).status, 200);
  engine_.counters.unrouted = {{"example.com", "no provider for SE is set up"}};
  engine_.counters.providersInUse = {"nl-ams"};
  // A successful check 10 s ago is the latest evidence, so traffic counts as ok.
  engine_.counters.providers["nl-ams"].lastCheckAt = now_ - 10;
  engine_.counters.providers["nl-ams"].lastCheckOk = true;
  engine_.touch();
  json s = status();
  EXPECT_EQ(s["problems"], json::array({"example.com is not routed: no provider for SE is set up"}));
  EXPECT_EQ(s["needsAttention"], true);
  EXPECT_EQ(s["proxyTrafficOk"], true);

  // A real request that failed after the check is the fresher evidence.
  engine_.counters.providers["nl-ams"].lastFailureAt = now_ - 5;
  engine_.touch();
  EXPECT_EQ(status()["proxyTrafficOk"], false);
  // Never checked and never used: not known to work.
  engine_.counters.providers["nl-ams"] = ProviderHealth{};
  engine_.touch();
  EXPECT_EQ(status()["proxyTrafficOk"], false);
  // A round trip right now counts as evidence that the provider works.
  engine_.counters.providers["nl-ams"].lastRoundTripAt = now_;
  engine_.touch();
  EXPECT_EQ(status()["proxyTrafficOk"], true);
}

TEST_F(HelperdHelperTest, SiteEntriesCarryTheirTraffic) {
  ASSERT_EQ(call(Route::Add, R"({"domain": "example.com", "cc": "nl"})").status, 200);
  ASSERT_EQ(call(Route::Add, R"({"domain": "example.org", "cc": "nl"})").status, 200);
  // SiteTraffic fields in order: requests, bytes sent, bytes received, last used time and last
  // error. A site with no entry shows 0 requests and null times and errors.
  engine_.counters.sites["example.com"] = SiteTraffic{3, 100, 2000, 990, "cannot connect: refused"};
  engine_.touch();
  const json s = status();
  const json& used = s["sites"]["example.com"];
  EXPECT_EQ(used["cc"], "nl");
  EXPECT_EQ(used["requests"], 3);
  EXPECT_EQ(used["bytesSent"], 100);
  EXPECT_EQ(used["bytesReceived"], 2000);
  EXPECT_EQ(used["lastUsedAt"], 990);
  EXPECT_EQ(used["lastError"], "cannot connect: refused");
  const json& unused = s["sites"]["example.org"];
  EXPECT_EQ(unused["requests"], 0);
  EXPECT_EQ(unused["lastUsedAt"], nullptr);
  EXPECT_EQ(unused["lastError"], nullptr);
}

}  // namespace
}  // namespace vw::helperd
