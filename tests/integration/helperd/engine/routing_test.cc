// Routing through the real engine: chosen sites leave through their
// provider's upstream (real tinyproxy and danted in the test's namespace),
// every other host directly, a broken provider never leaks a chosen site,
// and the status record tells what really happened.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "echo_origin.h"
#include "http_exchange.h"
#include "support/e2e.h"
#include "upstream_peer.h"
#include "veldwayd_process.h"

namespace vw::helperd::test {
namespace {

using nlohmann::json;

constexpr std::uint16_t kTinyproxyPort = 18080;
constexpr std::uint16_t kDantePort = 18081;

class HelperdRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolveInThisNamespace({"chosen.test", "www.chosen.test", "socks.test", "other.test", "nowhere.test"},
                           originAddress());
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
  }

  void writeProviders() {
    writeFileText(home_.path() / ".veldway" / "providers.json",
                  R"({"providers": [
        {"id": "nl-ams", "cc": "nl", "proxy": "127.0.0.1:)" +
                      std::to_string(kTinyproxyPort) + R"("},
        {"id": "de-fra", "cc": "de", "proxy": "socks5://127.0.0.1:)" +
                      std::to_string(kDantePort) + R"("}]})");
    get(daemon_.port(), "/providers");  // takes the file in
  }
  HttpReply add(const std::string& body) { return postJson(daemon_.port(), "/add", body); }
  HttpReply remove(const std::string& domain) {
    return postJson(daemon_.port(), "/remove", R"({"domain": ")" + domain + R"("})");
  }
  HttpReply up() { return postJson(daemon_.port(), "/up", "{}"); }
  std::string through(const std::string& host) { return host + ":" + std::to_string(origin_.port()); }
  HttpReply getVia(const std::string& authority, const std::string& path = "/") {
    return sendOnce(daemon_.proxyPort(),
                    rawRequest("GET", "http://" + authority + path, {{"Host", authority}}));
  }

  ScratchDir home_;
  Veldwayd daemon_{home_.path()};
  EchoOrigin origin_;
  UpstreamPeer tinyproxy_{UpstreamPeer::Kind::Tinyproxy, home_.path() / "tinyproxy", kTinyproxyPort};
  UpstreamPeer dante_{UpstreamPeer::Kind::Danted, home_.path() / "danted", kDantePort};
};

TEST_F(HelperdRoutingTest, ChosenSiteLeavesThroughItsProviderAndEveryOtherHostDirectly) {
  ASSERT_TRUE(tinyproxy_.start()) << tinyproxy_.log();
  writeProviders();
  ASSERT_EQ(add(R"({"domain": "chosen.test", "cc": "nl", "provider": "nl-ams"})").status, 200);
  ASSERT_EQ(up().status, 200) << daemon_.log();

  // Plain HTTP, a subdomain, kept alive across two requests.
  HttpConnection browser(daemon_.proxyPort());
  for (const std::string path : {"/one", "/two"}) {
    const std::string authority = through("www.chosen.test");
    const HttpReply r = browser.send(rawRequest("GET", "http://" + authority + path, {{"Host", authority}}));
    ASSERT_EQ(r.status, 200) << r.body << daemon_.log();
    EXPECT_EQ(json::parse(r.body)["target"], path);
  }
  // A tunnel.
  HttpConnection tunnel(daemon_.proxyPort());
  const std::string chosen = through("chosen.test");
  ASSERT_EQ(tunnel.send(rawRequest("CONNECT", chosen, {{"Host", chosen}}), true).status, 200);
  EXPECT_EQ(tunnel.send(rawRequest("GET", "/inside", {{"Host", chosen}})).status, 200);
  // Not chosen: direct.
  EXPECT_EQ(getVia(through("other.test")).status, 200);

  const std::string upstreamLog = tinyproxy_.log();
  EXPECT_NE(upstreamLog.find("www.chosen.test"), std::string::npos) << upstreamLog;
  EXPECT_NE(upstreamLog.find("CONNECT chosen.test"), std::string::npos) << upstreamLog;
  EXPECT_EQ(upstreamLog.find("other.test"), std::string::npos) << upstreamLog;

  const json s = daemon_.status();
  const json& site = s["sites"]["chosen.test"];
  EXPECT_GE(site["requests"].get<int>(), 3) << s.dump();
  EXPECT_GT(site["bytesReceived"].get<int>(), 0) << s.dump();
  EXPECT_GT(site["bytesSent"].get<int>(), 0) << s.dump();
  EXPECT_EQ(site["lastError"], nullptr);
  EXPECT_EQ(s["proxyTrafficOk"], true) << s.dump();
  EXPECT_EQ(s["active"], true);
  EXPECT_EQ(s["isOurs"], true);
  EXPECT_EQ(s["problems"], json::array()) << s.dump();
  const json providers = json::parse(get(daemon_.port(), "/providers").body)["providers"];
  EXPECT_EQ(providers[1]["id"], "nl-ams");
  EXPECT_EQ(providers[1]["connected"], true) << providers.dump();
}

TEST_F(HelperdRoutingTest, SocksUpstreamAndSocksClients) {
  ASSERT_TRUE(dante_.start()) << dante_.log();
  writeProviders();
  ASSERT_EQ(add(R"({"domain": "socks.test", "cc": "de", "provider": "de-fra"})").status, 200);
  ASSERT_EQ(up().status, 200) << daemon_.log();

  // Dante logs each connection it opens for a client, by address.
  const auto connections = [&] {
    const std::string log = dante_.log();
    std::size_t count = 0;
    for (auto at = log.find("tcp/connect ["); at != std::string::npos; at = log.find("tcp/connect [", at + 1))
      ++count;
    return count;
  };
  const std::size_t before = connections();
  EXPECT_EQ(getVia(through("socks.test"), "/via-dante").status, 200) << daemon_.log();
  EXPECT_EQ(connections(), before + 1) << dante_.log();
  // A SOCKS5 client of the engine, asking by name.
  HttpConnection client(daemon_.proxyPort());
  ASSERT_TRUE(client.write(std::string("\x05\x01\x00", 3)));
  EXPECT_EQ(client.read(2), std::string("\x05\x00", 2));
  const std::string name = "socks.test";
  std::string request = std::string("\x05\x01\x00\x03", 4) + static_cast<char>(name.size()) + name;
  request += static_cast<char>(origin_.port() >> 8);
  request += static_cast<char>(origin_.port() & 0xFF);
  ASSERT_TRUE(client.write(request));
  const std::string reply = client.read(10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0) << "SOCKS reply code " << int(reply[1]);
  EXPECT_EQ(client.send(rawRequest("GET", "/socks-inside", {{"Host", name}})).status, 200);

  EXPECT_EQ(connections(), before + 2) << dante_.log();
  EXPECT_EQ(daemon_.status()["proxyTrafficOk"], true) << daemon_.status().dump();

  // A SOCKS5 client asking for a loopback destination is refused (code 2).
  HttpConnection sneaky(daemon_.proxyPort());
  ASSERT_TRUE(sneaky.write(std::string("\x05\x01\x00", 3)));
  ASSERT_EQ(sneaky.read(2), std::string("\x05\x00", 2));
  ASSERT_TRUE(sneaky.write(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x22\x72", 10)));
  const std::string refused = sneaky.read(10);
  ASSERT_GE(refused.size(), 2u);
  EXPECT_EQ(refused[1], 2);
}

// When a site's way out changes, what is open through the old way (a tunnel,
// a kept-alive client) is closed, so that the browser reconnects and takes
// the new one; what still goes the way the routing gives stays open.
TEST_F(HelperdRoutingTest, ARouteChangeClosesWhatIsOpenThroughTheOldWayOutAndNothingElse) {
  ASSERT_TRUE(tinyproxy_.start()) << tinyproxy_.log();
  ASSERT_TRUE(dante_.start()) << dante_.log();
  writeProviders();
  ASSERT_EQ(up().status, 200) << daemon_.log();
  const auto ok = [](const HttpReply& reply) { EXPECT_EQ(reply.status, 200) << reply.body; };
  struct Case {
    std::string name;
    std::function<void()> before;  // the way out the connections open under
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a site that went directly is chosen", [&] { ok(remove("chosen.test")); },
       [&] { ok(add(R"({"domain": "chosen.test", "cc": "nl", "provider": "nl-ams"})")); }},
      {"a site pinned to direct moves to a provider",
       [&] { ok(add(R"({"domain": "chosen.test", "cc": "nl", "provider": "direct"})")); },
       [&] { ok(add(R"({"domain": "chosen.test", "cc": "nl", "provider": "nl-ams"})")); }},
      {"a site gets another provider",
       [&] { ok(add(R"({"domain": "chosen.test", "cc": "nl", "provider": "nl-ams"})")); },
       [&] { ok(add(R"({"domain": "chosen.test", "cc": "de", "provider": "de-fra"})")); }},
      {"a site is removed",
       [&] { ok(add(R"({"domain": "chosen.test", "cc": "nl", "provider": "nl-ams"})")); },
       [&] { ok(remove("chosen.test")); }},
      {"its provider's upstream changes in the providers file",
       [&] {
         writeProviders();
         ok(add(R"({"domain": "chosen.test", "cc": "nl", "provider": "nl-ams"})"));
       },
       [&] {
         writeFileText(home_.path() / ".veldway" / "providers.json",
                       R"({"providers": [{"id": "nl-ams", "cc": "nl", "proxy": "socks5://127.0.0.1:)" +
                           std::to_string(kDantePort) + R"("}]})");
         get(daemon_.port(), "/providers");
       }},
  };
  const std::string chosen = through("chosen.test");
  const std::string other = through("other.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    HttpConnection tunnel(daemon_.proxyPort());
    ASSERT_EQ(tunnel.send(rawRequest("CONNECT", chosen, {{"Host", chosen}}), true).status, 200);
    ASSERT_EQ(tunnel.send(rawRequest("GET", "/in-tunnel", {{"Host", chosen}})).status, 200);
    HttpConnection keptAlive(daemon_.proxyPort());
    ASSERT_EQ(keptAlive.send(rawRequest("GET", "http://" + chosen + "/kept", {{"Host", chosen}})).status,
              200);
    // Not a chosen site before or after: it goes directly all along.
    HttpConnection bystander(daemon_.proxyPort());
    ASSERT_EQ(bystander.send(rawRequest("CONNECT", other, {{"Host", other}}), true).status, 200);

    c.change();
    EXPECT_TRUE(tunnel.closedByPeer()) << daemon_.log();
    EXPECT_TRUE(keptAlive.closedByPeer());
    EXPECT_EQ(bystander.send(rawRequest("GET", "/still-open", {{"Host", other}})).status, 200);
  }
  EXPECT_NE(daemon_.log().find("engine: the routes changed; closed "), std::string::npos) << daemon_.log();
}

// Open tunnels between bursts hold no pipe of their own: a browser keeps
// hundreds of them, and each pipe counts against the user's pipe budget.
TEST_F(HelperdRoutingTest, IdleTunnelsHoldNoPipes) {
  ASSERT_EQ(up().status, 200) << daemon_.log();
  const auto pipes = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_.pid()) + "/fd", ec)) {
      std::error_code linkEc;
      if (std::filesystem::read_symlink(entry.path(), linkEc).string().rfind("pipe:", 0) == 0) ++n;
    }
    return n;
  };
  const std::size_t before = pipes();
  const std::string other = through("other.test");
  std::vector<std::unique_ptr<HttpConnection>> tunnels;
  for (int i = 0; i < 60; ++i) {
    auto& tunnel = *tunnels.emplace_back(std::make_unique<HttpConnection>(daemon_.proxyPort()));
    ASSERT_EQ(tunnel.send(rawRequest("CONNECT", other, {{"Host", other}}), true).status, 200);
    // Bytes both ways: each direction has used a pipe.
    ASSERT_EQ(tunnel.send(rawRequest("GET", "/in-tunnel", {{"Host", other}})).status, 200);
  }
  // At most the spare pipes each of the helper's three event threads keeps.
  EXPECT_LE(pipes(), before + 3 * 8) << "with " << tunnels.size() << " open tunnels";
  EXPECT_EQ(tunnels.back()->send(rawRequest("GET", "/again", {{"Host", other}})).status, 200);
}

// The connections towards origins that the engine keeps idle for the next
// request are closed too when their way out is no longer the site's.
TEST_F(HelperdRoutingTest, IdleOriginConnectionsOfAnOldWayOutAreClosed) {
  ASSERT_TRUE(tinyproxy_.start()) << tinyproxy_.log();
  writeProviders();
  ASSERT_EQ(up().status, 200) << daemon_.log();
  const std::string chosen = through("chosen.test");
  const auto getOnce = [&](const std::string& path) {
    const HttpReply r =
        sendOnce(daemon_.proxyPort(),
                 rawRequest("GET", "http://" + chosen + path, {{"Host", chosen}, {"Connection", "close"}}));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.status == 200 ? json::parse(r.body)["peerPort"].get<int>() : -1;
  };
  const int direct = getOnce("/direct");
  ASSERT_EQ(getOnce("/direct-again"), direct);  // kept idle in between

  // Chosen through a provider and back to direct: the idle connection went
  // with the first change and does not come back with the second.
  ASSERT_EQ(add(R"({"domain": "chosen.test", "cc": "nl", "provider": "nl-ams"})").status, 200);
  ASSERT_EQ(remove("chosen.test").status, 200);
  EXPECT_NE(getOnce("/direct-later"), direct);
}

TEST_F(HelperdRoutingTest, ProviderDownFailsClosedAndTheSiteRoutesAgainOnceItIsBack) {
  ASSERT_TRUE(tinyproxy_.start()) << tinyproxy_.log();
  writeProviders();
  ASSERT_EQ(add(R"({"domain": "chosen.test", "cc": "nl", "provider": "nl-ams"})").status, 200);
  ASSERT_EQ(up().status, 200) << daemon_.log();
  ASSERT_EQ(getVia(through("chosen.test")).status, 200);

  tinyproxy_.stop();
  const HttpReply refused = getVia(through("chosen.test"));
  EXPECT_EQ(refused.status, 502);
  EXPECT_NE(refused.body.find("chosen.test"), std::string::npos) << refused.body;
  HttpConnection tunnel(daemon_.proxyPort());
  const std::string chosen = through("chosen.test");
  EXPECT_EQ(tunnel.send(rawRequest("CONNECT", chosen, {{"Host", chosen}}), true).status, 502);
  json s = daemon_.status();
  ASSERT_EQ(s["problems"].size(), 1u) << s.dump();
  EXPECT_NE(s["problems"][0].get<std::string>().find("chosen.test is not routed"), std::string::npos);
  EXPECT_EQ(s["proxyTrafficOk"], false);
  EXPECT_EQ(s["needsAttention"], true);
  EXPECT_NE(s["sites"]["chosen.test"]["lastError"], nullptr);
  // Other hosts are not affected.
  EXPECT_EQ(getVia(through("other.test")).status, 200);

  ASSERT_TRUE(tinyproxy_.start()) << tinyproxy_.log();
  EXPECT_EQ(getVia(through("chosen.test")).status, 200) << daemon_.log();
  s = daemon_.status();
  EXPECT_EQ(s["problems"], json::array()) << s.dump();
  EXPECT_EQ(s["proxyTrafficOk"], true);
  EXPECT_EQ(s["sites"]["chosen.test"]["lastError"], nullptr);
}

TEST_F(HelperdRoutingTest, SiteWithoutAProviderOfItsCountryIsRefusedNeverSentDirectly) {
  writeProviders();
  ASSERT_EQ(add(R"({"domain": "nowhere.test", "cc": "se"})").status, 200);
  ASSERT_EQ(up().status, 200) << daemon_.log();
  const HttpReply r = getVia(through("nowhere.test"));
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("nowhere.test"), std::string::npos) << r.body;
  // The why is for the person, not for the site's own scripts.
  EXPECT_EQ(r.body.find("SE"), std::string::npos) << r.body;
  const json s = daemon_.status();
  EXPECT_EQ(s["problems"], json::array({"nowhere.test is not routed: no provider for SE is set up"}));
  EXPECT_EQ(s["sites"]["nowhere.test"]["requests"], 1);
}

TEST_F(HelperdRoutingTest, TheRefusalPageTellsTheSiteNothingOfItsProvider) {
  // Nothing listens on the provider's port: connecting to it fails.
  writeFileText(home_.path() / ".veldway" / "providers.json",
                R"({"providers": [{"id": "de-fra", "cc": "de", "proxy": "socks5://vwpeer:s3cret@127.0.0.1:)" +
                    std::to_string(kDantePort) + R"("}]})");
  get(daemon_.port(), "/providers");
  ASSERT_EQ(add(R"({"domain": "chosen.test", "cc": "de", "provider": "de-fra"})").status, 200);
  ASSERT_EQ(up().status, 200) << daemon_.log();
  const HttpReply page = getVia(through("chosen.test"));
  EXPECT_EQ(page.status, 502);
  EXPECT_NE(page.body.find("chosen.test"), std::string::npos) << page.body;
  const std::vector<std::string> secrets = {"vwpeer", "s3cret", "127.0.0.1", std::to_string(kDantePort),
                                            "socks5", "de-fra"};
  for (const auto& secret : secrets)
    EXPECT_EQ(page.body.find(secret), std::string::npos) << secret << " in " << page.body;
  // The details are the person's, in the status record.
  const std::string lastError = daemon_.status()["sites"]["chosen.test"]["lastError"].dump();
  EXPECT_NE(lastError.find("127.0.0.1:" + std::to_string(kDantePort)), std::string::npos) << lastError;
}

TEST_F(HelperdRoutingTest, PacIsServedUnderTheControlInterfacesHostRulesAndFollowsTheSites) {
  ASSERT_EQ(up().status, 200);
  const std::uint16_t port = daemon_.proxyPort();
  const std::string self = "127.0.0.1:" + std::to_string(port);
  HttpReply pac = sendOnce(port, rawRequest("GET", "/proxy.pac", {{"Host", self}}));
  ASSERT_EQ(pac.status, 200);
  EXPECT_EQ(pac.header("content-type"), "application/x-ns-proxy-autoconfig");
  EXPECT_EQ(pac.body.find("chosen.test"), std::string::npos);
  EXPECT_EQ(daemon_.status()["active"], true);  // a browser fetched it from this port
  EXPECT_EQ(daemon_.status()["isOurs"], true);

  ASSERT_EQ(add(R"({"domain": "chosen.test", "cc": "nl"})").status, 200);
  pac = sendOnce(port, rawRequest("GET", "/proxy.pac", {{"Host", "localhost:" + std::to_string(port)}}));
  ASSERT_EQ(pac.status, 200);
  EXPECT_NE(pac.body.find("\"chosen.test\""), std::string::npos) << pac.body;
  EXPECT_NE(pac.body.find("PROXY " + self), std::string::npos) << pac.body;

  const Fields refused[] = {
      {{"Host", "evil.example:" + std::to_string(port)}},
      {{"Host", self}, {"Origin", "https://evil.example"}},
      {{"Host", self}, {"Sec-Fetch-Site", "cross-site"}},
      {},
  };
  for (const auto& fields : refused) {
    EXPECT_EQ(sendOnce(port, rawRequest("GET", "/proxy.pac", fields)).status, 403);
  }
}

TEST_F(HelperdRoutingTest, AnotherUsersConnectionsToTheEngineAreRefused) {
  if (::geteuid() == 65534) GTEST_SKIP() << "runs as the uid it would switch to";
  ASSERT_EQ(up().status, 200);
  const std::string proxy = "127.0.0.1:" + std::to_string(daemon_.proxyPort());
  const std::string curl = "curl -q -s -o /dev/null -w '%{http_code}' --max-time 5 ";
  const std::string url = " http://" + through("other.test") + "/";
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  for (const std::string how : {"-x http://", "-x socks5h://"}) {
    EXPECT_EQ(vw::test::runCommand(asNobody + curl + how + proxy + url + " 2>/dev/null"), "000") << how;
    EXPECT_EQ(vw::test::runCommand(curl + how + proxy + url + " 2>/dev/null"), "200") << how;
  }
  EXPECT_NE(daemon_.log().find("proxy: refused a connection from uid 65534, another user"), std::string::npos)
      << daemon_.log();
}

TEST_F(HelperdRoutingTest, ProviderIsConnectedOnlyWhenARealCheckThroughItCarriedTraffic) {
  ASSERT_TRUE(tinyproxy_.start()) << tinyproxy_.log();
  PortBlocker notAProxy;  // accepts connections, answers nothing
  ASSERT_TRUE(notAProxy.take(18082));
  writeFileText(home_.path() / ".veldway" / "providers.json", R"({"providers": [
      {"id": "up", "name": "Reachable", "cc": "nl", "proxy": "127.0.0.1:18080"},
      {"id": "mute", "name": "Accepts only", "cc": "de", "proxy": "127.0.0.1:18082"}]})");
  ASSERT_EQ(add(R"({"domain": "chosen.test", "cc": "nl", "provider": "up"})").status, 200);
  ASSERT_EQ(add(R"({"domain": "other.test", "cc": "de", "provider": "mute"})").status, 200);
  ASSERT_EQ(up().status, 200) << daemon_.log();

  // The mute one's check ends at its time limit.
  json providers;
  ASSERT_TRUE(vw::test::waitUntil(
      [&] {
        providers = json::parse(get(daemon_.port(), "/providers").body)["providers"];
        return daemon_.log().find("provider mute check failed") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << daemon_.log();
  providers = json::parse(get(daemon_.port(), "/providers").body)["providers"];
  ASSERT_EQ(providers.size(), 3u) << providers.dump();
  EXPECT_EQ(providers[1]["id"], "up");
  EXPECT_EQ(providers[1]["connected"], true) << providers.dump() << daemon_.log();
  EXPECT_EQ(providers[2]["id"], "mute");
  EXPECT_EQ(providers[2]["connected"], false);
  const json s = daemon_.status();
  EXPECT_EQ(s["proxyTrafficOk"], false);
  ASSERT_EQ(s["problems"].size(), 1u) << s.dump();
  EXPECT_NE(s["problems"][0].get<std::string>().find("other.test is not routed: its provider \"mute\""),
            std::string::npos)
      << s.dump();
}

}  // namespace
}  // namespace vw::helperd::test
