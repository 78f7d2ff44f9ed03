// Starting, stopping and restarting the real daemon: the port rule, the
// launch mode, persistence, a corrupt state file, and clean shutdown.

#include <gtest/gtest.h>
#include <signal.h>

#include "echo_origin.h"
#include "http_exchange.h"
#include "veldwayd_process.h"

namespace vw::helperd::test {
namespace {

using nlohmann::json;

// Twenty control ports in all; the tests below block some or all of them to steer the daemon's
// choice.
constexpr std::uint16_t kFirstControlPort = 8770;
constexpr std::uint16_t kLastControlPort = 8789;

class HelperdLifecycleTest : public ::testing::Test {
 protected:
  ScratchDir home_;
};

TEST_F(HelperdLifecycleTest, TakesTheFirstFreeControlPort) {
  PortBlocker blocker;
  // Blocking 8770 ourselves should push the daemon to 8771; the test skips if another process
  // already holds 8770.
  if (!blocker.take(kFirstControlPort)) GTEST_SKIP() << "8770 is in use outside this test";
  Veldwayd daemon(home_.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  EXPECT_EQ(daemon.port(), kFirstControlPort + 1);
  EXPECT_EQ(daemon.status()["app"], "veldway");
}

TEST_F(HelperdLifecycleTest, ExitsWithAMessageWhenNoControlPortIsFree) {
  PortBlocker blocker;
  // `unsigned` gives a loop counter that goes past 8789 without a 16-bit wrap.
  for (unsigned p = kFirstControlPort; p <= kLastControlPort; ++p) {
    if (!blocker.take(static_cast<std::uint16_t>(p))) GTEST_SKIP() << p << " is in use outside this test";
  }
  Veldwayd daemon(home_.path());
  // With every port blocked `start()` fails. The daemon must then exit on its own, with a nonzero
  // status, within ten seconds.
  EXPECT_FALSE(daemon.start());
  const auto status = daemon.waitForExit(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(daemon.log().find("no free control port in 8770-8789 on 127.0.0.1"), std::string::npos)
      << daemon.log();
}

TEST_F(HelperdLifecycleTest, LaunchAgentOnlyWhenTheServiceManagerNamedTheJob) {
  // Only the two exact job names in the table give true; a longer name, a different case, an
  // unrelated name or an empty value give false.
  for (const auto& [value, expected] : std::vector<std::pair<std::string, bool>>{
           {"", false},
           {"dev.quillfern.veldwayd", true},
           {"dev.quillfern.veldwayd.user", true},
           // Inherited from some other job the application was started in.
           {"org.example.terminal", false},
           {"dev.quillfern.veldwayd.user.extra", false},
           {"dev.quillfern.Veldway", false}}) {
    // Each case starts and stops its own daemon in the same home, so a case sees no state left
    // running by the one before it.
    Veldwayd daemon(home_.path(), {{"XPC_SERVICE_NAME", value}});
    ASSERT_TRUE(daemon.start()) << daemon.log();
    EXPECT_EQ(daemon.status()["launchAgent"], expected) << "XPC_SERVICE_NAME=" << value;
    ASSERT_TRUE(daemon.stop());
  }
}

TEST_F(HelperdLifecycleTest, SitesProviderSeedsAndEngineSurviveARestart) {
  Veldwayd daemon(home_.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_EQ(
      postJson(daemon.port(), "/add", R"({"domain":"example.com","cc":"de","provider":"direct"})").status,
      200);
  ASSERT_EQ(postJson(daemon.port(), "/add", R"({"domain":"bbc.co.uk","cc":"gb"})").status, 200);
  ASSERT_EQ(postJson(daemon.port(), "/pending-seeds", R"({"seeds":["news.example"],"intent":"news.example"})")
                .status,
            200);
  // The engine is brought up before the stop, so the check after the restart can tell that it came
  // back without another `/up`.
  ASSERT_EQ(postJson(daemon.port(), "/up", "{}").status, 200);
  const json before = daemon.status();
  const auto proxyPort = daemon.proxyPort();

  const auto exit = daemon.stop();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, 0);
  ASSERT_TRUE(daemon.start()) << daemon.log();

  json after = daemon.status();
  EXPECT_EQ(after["sites"], before["sites"]);
  EXPECT_EQ(after["provider"], "direct");
  EXPECT_EQ(after["pendingSeeds"], before["pendingSeeds"]);
  // A new pid proves a new process read the saved state, rather than the old one answering.
  EXPECT_NE(after["pid"], before["pid"]);
  // The engine comes back by itself, on the port the browser knows.
  ASSERT_TRUE(vw::test::waitUntil([&] { return daemon.status()["lastSelfCheck"].is_object(); },
                                  std::chrono::seconds(10)));
  after = daemon.status();
  EXPECT_EQ(after["running"], true);
  EXPECT_EQ(after["proxyTrafficOk"], true);
  EXPECT_EQ(daemon.proxyPort(), proxyPort);

  // And a request through it works.
  EchoOrigin origin;
  const std::string target = origin.authority();
  // Absolute-form target, as a browser sends to a proxy; the echo origin answering 200 shows that
  // forwarding works after the restart.
  EXPECT_EQ(sendOnce(proxyPort, rawRequest("GET", "http://" + target + "/", {{"Host", target}})).status, 200);
}

TEST_F(HelperdLifecycleTest, CorruptStateFileIsMovedAsideAndTheHelperStartsClean) {
  // Four kinds of damage: truncated JSON, text that is not JSON, a number where a country code
  // string belongs, and an unknown version.
  const std::string variants[] = {
      "{\"version\": 1, \"sites\": {\"example.com\": ",
      "not json at all",
      R"({"version": 1, "sites": {"example.com": {"cc": 49}}})",
      R"({"version": 99, "sites": {}})",
  };
  for (const auto& bytes : variants) {
    // Clearing the folder each round keeps the count of aside files at exactly one for the current
    // variant.
    std::filesystem::remove_all(home_.path() / ".veldway");
    Veldwayd daemon(home_.path());
    writeFileText(daemon.stateFile(), bytes);

    ASSERT_TRUE(daemon.start()) << bytes << "\n" << daemon.log();
    EXPECT_NE(daemon.log().find("moved it aside"), std::string::npos) << daemon.log();
    const json s = daemon.status();
    EXPECT_EQ(s["siteCount"], 0) << bytes;
    EXPECT_EQ(s["needsAttention"], false) << bytes;

    std::vector<std::filesystem::path> asides;
    for (const auto& entry : std::filesystem::directory_iterator(home_.path() / ".veldway")) {
      if (entry.path().filename().string().starts_with("helperd-state.json.corrupt-"))
        asides.push_back(entry.path());
    }
    ASSERT_EQ(asides.size(), 1u) << bytes;
    // The aside copy must hold the bad bytes unchanged.
    EXPECT_EQ(readFileText(asides[0]), bytes);

    // It works as usual, and the next change writes a good file.
    ASSERT_EQ(postJson(daemon.port(), "/add", R"({"domain":"fresh.example","cc":"fr"})").status, 200);
    ASSERT_TRUE(daemon.restart()) << daemon.log();
    EXPECT_EQ(daemon.status()["siteCount"], 1);
    // After the restart the log must hold no aside line, which shows the file written after `/add`
    // parsed.
    EXPECT_EQ(daemon.log().find("moved it aside"), std::string::npos) << daemon.log();
  }
}

TEST_F(HelperdLifecycleTest, StopsCleanlyOnEverySignalItHandles) {
  EchoOrigin origin;
  const std::string target = origin.authority();
  // Every signal gets its own daemon and the same set of lingering connections.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    Veldwayd daemon(home_.path());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    ASSERT_EQ(postJson(daemon.port(), "/up", "{}").status, 200);
    // Connections that would keep a careless server alive: an idle
    // keep-alive client, a client half-way through a header, a tunnel.
    HttpConnection idle(daemon.port());
    ASSERT_EQ(
        idle.send(rawRequest("GET", "/status", {{"Host", "127.0.0.1:" + std::to_string(daemon.port())}}))
            .status,
        200);
    HttpConnection partial(daemon.port());
    ASSERT_TRUE(partial.write("POST /add HTTP/1.1\r\nHost: 127.0.0.1"));
    HttpConnection tunnel(daemon.proxyPort());
    // `noBody` is true because a 200 reply to CONNECT opens a tunnel and carries no body, so the
    // parser must not wait for one.
    ASSERT_EQ(tunnel.send(rawRequest("CONNECT", target, {{"Host", target}}), true).status, 200);
    // The port numbers are copied before the stop, so the checks after it probe the ports the
    // daemon actually used.
    const std::uint16_t control = daemon.port();
    const std::uint16_t proxy = daemon.proxyPort();

    const auto exit = daemon.stop(signal);
    ASSERT_TRUE(exit) << "signal " << signal;
    EXPECT_EQ(*exit, 0) << "signal " << signal;
    const std::string log = daemon.log();
    EXPECT_NE(log.find("; stopping"), std::string::npos) << log;
    EXPECT_NE(log.find("veldwayd: stopped"), std::string::npos) << log;
    // Both listeners are gone (their ports may still be in TIME_WAIT).
    EXPECT_FALSE(HttpConnection(control).connected());
    EXPECT_FALSE(HttpConnection(proxy).connected());
    // The daemon must itself close the idle keep-alive client and the tunnel (EOF or reset within
    // five seconds), not leave them hanging.
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_TRUE(tunnel.closedByPeer());
  }
}

}  // namespace
}  // namespace vw::helperd::test
