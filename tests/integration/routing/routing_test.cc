// The engine as a browser and the internet see it: curl through the real
// daemon, origins on an address of the test's own network namespace, and
// providers that are real proxies no one here wrote (tinyproxy, danted).
// Where a request really left is read from the origin's view of the source
// address, never from what the daemon says about itself.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <set>
#include <thread>

#include "routing_fixture.h"

namespace vw::helperd::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The lab itself: each peer carries traffic and the origin tells them apart,
// so a routing test that fails points at the engine, not at the lab.
TEST_F(RoutingTest, ThePeersCarryTrafficAndTheOriginTellsThemApart) {
  Tinyproxy tinyproxy(scratch_.path());
  ASSERT_TRUE(tinyproxy.start()) << tinyproxy.log();
  Danted danted(scratch_.path(), Danted::Login{"vwpeer", "s3cret:pw"});
  ASSERT_TRUE(danted.start()) << danted.log();
  struct Case {
    std::string name;
    std::string proxy;
    bool tunnel;
    std::string from;
  };
  const Case cases[] = {
      {"direct", "", false, PeerLab::kHostAddress},
      {"tinyproxy, absolute-form", "http://" + tinyproxy.proxy(), false, PeerLab::kTinyproxyAddress},
      {"tinyproxy, CONNECT", "http://" + tinyproxy.proxy(), true, PeerLab::kTinyproxyAddress},
      {"danted with a login", "socks5h://vwpeer:s3cret%3Apw@127.0.0.1:1080", false, PeerLab::kDantedAddress},
  };
  for (const auto& c : cases) {
    const CurlReply reply = curl(c.proxy, "http://site.test/lab", c.tunnel);
    EXPECT_EQ(reply.from(), c.from) << c.name << ": " << reply.body << reply.err;
  }
  EXPECT_NE(curl("socks5h://vwpeer:wrong@127.0.0.1:1080", "http://site.test/lab").exitCode, 0);
  EXPECT_NE(tinyproxy.log().find("CONNECT site.test:80"), std::string::npos) << tinyproxy.log();
}

TEST_F(RoutingTest, HostsThatAreNotChosenSitesLeaveDirectly) {
  const std::string proxy = up();
  struct Case {
    const char* name;
    const char* url;
    bool tunnel;
  };
  const Case cases[] = {
      {"absolute-form request", "http://other.test/plain", false},
      {"CONNECT tunnel", "http://other.test/tunnelled", true},
  };
  for (const auto& c : cases) {
    const CurlReply reply = curl(proxy, c.url, c.tunnel);
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.err << daemon_.log();
    EXPECT_EQ(reply.from(), PeerLab::kHostAddress) << c.name << ": " << reply.body;
  }
}

// A provider is connected when its upstream answers as a proxy should, and
// the check that finds out never asks the chosen sites for anything: their
// origin sees no request while nobody browses.
TEST_F(RoutingTest, AProviderIsConnectedOnlyWhenItsUpstreamServesAndItsCheckAsksNoSite) {
  Tinyproxy tinyproxy(scratch_.path());
  ASSERT_TRUE(tinyproxy.start()) << tinyproxy.log();
  Danted danted(scratch_.path(), Danted::Login{"vwpeer", "s3cret"});
  ASSERT_TRUE(danted.start()) << danted.log();
  struct Case {
    std::string provider;
    std::string proxy;
    std::string site;
    bool connected;
  };
  const Case cases[] = {
      {"nl-ams", tinyproxy.proxy(), "site.test", true},
      {"nl-gone", std::string(PeerLab::kTinyproxyAddress) + ":3129", "other.test", false},  // nothing listens
      {"de-login", danted.proxy(), "a.test", true},
      {"de-wrong", "socks5://vwpeer:wrong@127.0.0.1:1080", "b.test", false},
  };
  json providers = json::array();
  for (const auto& c : cases)
    providers.push_back({{"id", c.provider}, {"cc", c.provider.substr(0, 2)}, {"proxy", c.proxy}});
  writeProviders(providers);
  // Providers in use by a site, so that they are checked.
  for (const auto& c : cases) ASSERT_EQ(add(c.site, c.provider.substr(0, 2), c.provider).status, 200);
  up();
  for (const auto& c : cases) {
    const json checked =
        providerOnceItHolds(c.provider, [](const json& p) { return !p["lastCheckAt"].is_null(); });
    EXPECT_EQ(checked["connected"], c.connected) << c.provider << ": " << checked.dump() << daemon_.log();
    EXPECT_EQ(checked["lastError"].is_null(), c.connected) << c.provider << ": " << checked.dump();
  }
  EXPECT_EQ(lab_.webLog(), "");
}

// Kill -9 lands at arbitrary points of saves; every change the daemon
// acknowledged (sites added and removed, the engine wanted) must be there
// after a restart, and the state file stays usable.
TEST_F(RoutingTest, KillDuringSavesLosesNoAcknowledgedChange) {
  up();
  std::set<std::string> present;
  std::set<std::string> removed;
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> acks{0};
    std::atomic<bool> done{false};
    const pid_t pid = daemon_.pid();
    std::thread killer([&] {
      // Lets a few saves complete first, so the kill meets a busy store.
      vw::test::waitUntil([&] { return acks.load() >= 5 + round * 3 || done.load(); }, 60s);
      ::kill(pid, SIGKILL);
    });
    std::string previous;
    for (int i = 0; i < 10000; ++i) {
      const std::string domain = "r" + std::to_string(round) + "-" + std::to_string(i) + ".site.test";
      const bool removal = i % 3 == 2;
      const HttpReply reply = removal ? postJson(daemon_.port(), "/remove", json{{"domain", previous}}.dump())
                                      : add(domain, "nl");
      if (reply.status == 0) {
        // The daemon is gone; the change in flight may or may not have been saved.
        if (removal) present.erase(previous);
        break;
      }
      ASSERT_EQ(reply.status, 200) << reply.body;
      if (removal) {
        present.erase(previous);
        removed.insert(previous);
      } else {
        present.insert(domain);
        previous = domain;
      }
      ++acks;
    }
    done = true;
    killer.join();
    ASSERT_TRUE(daemon_.waitForExit(20s));
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
    const json sites = daemon_.status()["sites"];
    for (const auto& domain : present) EXPECT_TRUE(sites.contains(domain)) << "lost " << domain;
    for (const auto& domain : removed) EXPECT_FALSE(sites.contains(domain)) << "came back: " << domain;
    EXPECT_EQ(daemon_.log().find("unusable"), std::string::npos) << daemon_.log();
    // What killed saves left half-written is gone.
    for (const auto& entry : std::filesystem::directory_iterator(home_ / ".veldway"))
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    EXPECT_TRUE(vw::test::waitUntil([&] { return daemon_.status()["running"] == true; }, 60s))
        << "the engine was wanted:\n"
        << daemon_.log();
  }
}

TEST_F(RoutingTest, AStateLockHeldByAnotherProcessDoesNotStopTheHelper) {
  const auto lock = home_ / ".veldway" / "helperd-state.lock";
  ASSERT_EQ(add("site.test", "nl").status, 200);  // the folder and the lock file exist
  auto holder = vw::test::ChildGuard::start(
      {"/usr/bin/flock", "--no-fork", lock.string(), "/usr/bin/sleep", "infinity"});
  ASSERT_TRUE(vw::test::waitUntil(
      [&] {
        return runTool({"flock", "--nonblock", lock.string(), "true"}, 10s).status == 1;
      },
      30s))
      << "the holder did not take the lock";

  // A change that needs the lock, still in progress...
  HttpConnection pending(daemon_.port());
  ASSERT_TRUE(pending.write(rawRequest(
      "POST", "/add",
      {{"Host", "127.0.0.1:" + std::to_string(daemon_.port())}, {"Content-Type", "application/json"}},
      R"({"domain":"other.test","cc":"nl"})")));
  // ...does not keep the helper from answering, nor from telling why.
  for (int i = 0; i < 3; ++i) {
    const HttpReply status = get(daemon_.port(), "/status");
    ASSERT_EQ(status.status, 200) << daemon_.log();
  }
  // The change is refused, not acknowledged and then lost.
  const HttpReply refused = pending.send("", false, 60s);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("locked"), std::string::npos) << refused.body;
  const std::string stuck = problemsOnceThey([](const std::string& text) { return text != "[]"; });
  EXPECT_NE(stuck, "[]");
  EXPECT_FALSE(json::parse(readFileText(daemon_.stateFile()))["sites"].contains("other.test"));
  EXPECT_EQ(json::parse(get(daemon_.port(), "/status").body)["needsAttention"], true);

  holder.stop();
  // Once the lock is free, changes are saved again and the problem goes.
  ASSERT_EQ(add("notsite.test", "nl").status, 200);
  EXPECT_TRUE(json::parse(readFileText(daemon_.stateFile()))["sites"].contains("notsite.test"));
  EXPECT_EQ(problemsOnceThey([](const std::string& text) { return text == "[]"; }), "[]");
  // The Veldwayd guard then checks that it stops cleanly on SIGTERM.
}

}  // namespace
}  // namespace vw::helperd::test
