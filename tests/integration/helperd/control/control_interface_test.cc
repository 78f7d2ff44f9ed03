// The control interface end to end: each endpoint against the real daemon
// over loopback, and the state it changes.

#include <gtest/gtest.h>

#include "echo_origin.h"
#include "http_exchange.h"
#include "upstream_peer.h"
#include "veldwayd_process.h"

namespace vw::helperd::test {
namespace {

using nlohmann::json;

class HelperdControlInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.start()) << daemon_.log(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(daemon_.port()); }
  HttpReply post(const std::string& path, const std::string& body) {
    return postJson(daemon_.port(), path, body);
  }
  json stored() { return json::parse(readFileText(daemon_.stateFile()), nullptr, false); }

  ScratchDir home_;
  Veldwayd daemon_{home_.path()};
};

TEST_F(HelperdControlInterfaceTest, StatusRecordCarriesEveryFieldTheApplicationReads) {
  const HttpReply reply = get(daemon_.port(), "/status");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const json s = json::parse(reply.body);
  EXPECT_EQ(s["app"], "veldway");
  EXPECT_EQ(s["helperVersion"], VW_PROJECT_VERSION);
  EXPECT_EQ(s["launchAgent"], false);
  EXPECT_EQ(s["pid"], daemon_.pid());
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["sites"], json::object());
  EXPECT_EQ(s["siteCount"], 0);
  EXPECT_EQ(s["proxyPortOpen"], false);
  EXPECT_EQ(s["proxyTrafficOk"], true);
  EXPECT_EQ(s["needsAttention"], false);
  EXPECT_EQ(s["active"], false);
  EXPECT_EQ(s["isOurs"], false);
}

TEST_F(HelperdControlInterfaceTest, ReportsTheBundlesShortVersionString) {
  const std::string plist =
      readFileText(std::filesystem::path(vw::test::envOr("VW_BUNDLE_DIR", "")) / "Contents" / "Info.plist");
  const std::string key = "<key>CFBundleShortVersionString</key>";
  const size_t at = plist.find(key);
  ASSERT_NE(at, std::string::npos) << "no Info.plist in the bundle";
  const size_t open = plist.find("<string>", at) + 8;
  const std::string bundleVersion = plist.substr(open, plist.find("</string>", open) - open);
  EXPECT_EQ(daemon_.status()["helperVersion"], bundleVersion);
}

TEST_F(HelperdControlInterfaceTest, AddStoresSitesAndTheProviderChoice) {
  HttpReply r = post("/add", R"({"domain":"Example.com","cc":"de","provider":"direct"})");
  ASSERT_EQ(r.status, 200) << r.body;
  r = post("/add", R"({"domain":"bbc.co.uk","cc":"gb"})");
  ASSERT_EQ(r.status, 200) << r.body;
  r = post("/add", R"({"domain":"example.com","cc":"nl"})");  // an update
  ASSERT_EQ(r.status, 200) << r.body;

  const json s = daemon_.status();
  EXPECT_EQ(s["siteCount"], 2);
  EXPECT_EQ(s["sites"]["example.com"]["cc"], "nl");
  EXPECT_EQ(s["sites"]["example.com"]["provider"], "direct");
  EXPECT_EQ(s["sites"]["bbc.co.uk"]["cc"], "gb");
  EXPECT_EQ(s["provider"], "direct");
  // Saved before the reply.
  const json file = stored();
  EXPECT_EQ(file["sites"]["example.com"]["cc"], "nl");
  EXPECT_EQ(file["provider"], "direct");
}

TEST_F(HelperdControlInterfaceTest, RemoveForgetsASiteAndSavesThatBeforeTheReply) {
  ASSERT_EQ(post("/add", R"({"domain":"gone.example","cc":"de"})").status, 200);
  ASSERT_EQ(post("/add", R"({"domain":"kept.example","cc":"de"})").status, 200);
  HttpReply r = post("/remove", R"({"domain":"Gone.Example"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["removed"], true);
  EXPECT_EQ(daemon_.status()["sites"].count("gone.example"), 0u);
  EXPECT_EQ(daemon_.status()["siteCount"], 1);
  EXPECT_EQ(stored()["sites"].count("gone.example"), 0u);
  EXPECT_EQ(get(daemon_.port(), "/remove").status, 405);
  EXPECT_EQ(post("/remove", R"({"site":"kept.example"})").status, 400);
}

TEST_F(HelperdControlInterfaceTest, PendingSeedsAreStoredAndShownInStatus) {
  ASSERT_EQ(post("/pending-seeds", R"({"seeds":["a.example","b.example"],"intent":"a.example"})").status,
            200);
  EXPECT_EQ(daemon_.status()["pendingSeeds"],
            (json{{"seeds", {"a.example", "b.example"}}, {"intent", "a.example"}}));
  EXPECT_EQ(stored()["pendingSeeds"]["intent"], "a.example");
  ASSERT_EQ(post("/pending-seeds", R"({"seeds":[],"intent":""})").status, 200);
  EXPECT_EQ(daemon_.status()["pendingSeeds"], (json{{"seeds", json::array()}, {"intent", ""}}));
}

TEST_F(HelperdControlInterfaceTest, OpenOptionsRequestsAreCountedInStatus) {
  EXPECT_EQ(daemon_.status()["openOptionsRequests"], 0);
  ASSERT_EQ(post("/ui/open-options", "{}").status, 200);
  ASSERT_EQ(post("/ui/open-options", "{}").status, 200);
  EXPECT_EQ(daemon_.status()["openOptionsRequests"], 2);
}

TEST_F(HelperdControlInterfaceTest, MalformedBodiesGetAJsonErrorAndChangeNothing) {
  ASSERT_EQ(post("/add", R"({"domain":"kept.example","cc":"de"})").status, 200);
  const std::string before = readFileText(daemon_.stateFile());
  for (const auto& [path, body] :
       std::vector<std::pair<std::string, std::string>>{{"/add", "{"},
                                                        {"/add", R"({"domain":["x.example"],"cc":"de"})"},
                                                        {"/add", R"({"domain":"x.example"})"},
                                                        {"/add", R"({"domain":"not a domain","cc":"de"})"},
                                                        {"/pending-seeds", R"({"seeds":"x.example"})"},
                                                        {"/up", "[]"},
                                                        {"/ui/open-options", ""}}) {
    const HttpReply r = post(path, body);
    EXPECT_EQ(r.status, 400) << path << " " << body;
    const json error = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(error.is_object() && error["error"].is_string()) << r.body;
  }
  EXPECT_EQ(readFileText(daemon_.stateFile()), before);
  const json s = daemon_.status();
  EXPECT_EQ(s["siteCount"], 1);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["openOptionsRequests"], 0);
}

TEST_F(HelperdControlInterfaceTest, ProvidersAlwaysOfferDirect) {
  const HttpReply r = get(daemon_.port(), "/providers");
  ASSERT_EQ(r.status, 200);
  const json providers = json::parse(r.body)["providers"];
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0]["id"], "direct");
  EXPECT_EQ(providers[0]["connected"], true);
}

TEST_F(HelperdControlInterfaceTest, ProvidersFromTheUsersFileAreCheckedAndBadEntriesExplained) {
  // A provider counts as connected once a check carried traffic through it
  // to a site that uses it: a real upstream here, nothing at all there.
  resolveInThisNamespace({"chosen.test", "other.test"}, originAddress());
  EchoOrigin origin(80);
  UpstreamPeer reachable(UpstreamPeer::Kind::Tinyproxy, home_.path() / "tinyproxy", 18080);
  ASSERT_TRUE(reachable.start()) << reachable.log();
  ASSERT_TRUE(portIsFree(18081));
  writeFileText(home_.path() / ".veldway" / "providers.json", R"({"providers": [
      {"id": "up", "name": "Reachable", "cc": "nl", "proxy": "127.0.0.1:18080"},
      {"id": "down", "name": "Unreachable", "cc": "de", "proxy": "socks5://me:s3cret@127.0.0.1:18081"},
      {"id": "odd", "cc": "fr", "proxy": "ftp://127.0.0.1:21"}]})");
  ASSERT_EQ(
      postJson(daemon_.port(), "/add", R"({"domain": "chosen.test", "cc": "nl", "provider": "up"})").status,
      200);
  ASSERT_EQ(
      postJson(daemon_.port(), "/add", R"({"domain": "other.test", "cc": "de", "provider": "down"})").status,
      200);
  ASSERT_EQ(postJson(daemon_.port(), "/up", "{}").status, 200);
  json list;
  json providers;
  const bool settled = vw::test::waitUntil(
      [&] {
        list = json::parse(get(daemon_.port(), "/providers").body, nullptr, false);
        providers = list["providers"];
        return providers.size() == 3 && providers[1]["connected"] == true &&
               providers[2]["lastError"].is_string();
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(settled) << list.dump();
  EXPECT_EQ(providers[1]["id"], "up");
  EXPECT_EQ(providers[1]["type"], "http");
  EXPECT_TRUE(providers[1]["lastCheckAt"].is_number());
  EXPECT_EQ(providers[1]["lastError"], nullptr);
  EXPECT_EQ(providers[2]["id"], "down");
  EXPECT_EQ(providers[2]["type"], "socks5");
  EXPECT_EQ(providers[2]["connected"], false);
  EXPECT_TRUE(providers[2]["lastCheckAt"].is_number());
  // The skipped entry, with its reason, in the reply and in the log.
  ASSERT_EQ(list["problems"].size(), 1u) << list.dump();
  EXPECT_NE(list["problems"][0].get<std::string>().find("entry 3 (\"odd\")"), std::string::npos);
  EXPECT_NE(daemon_.log().find("entry 3 (\"odd\")"), std::string::npos);
  EXPECT_EQ(list.dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(daemon_.log().find("s3cret"), std::string::npos);
}

TEST_F(HelperdControlInterfaceTest, KeepAliveServesManyRequestsOnOneConnection) {
  HttpConnection connection(daemon_.port());
  ASSERT_TRUE(connection.connected());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(connection.send(rawRequest("GET", "/status", {{"Host", host()}})).status, 200) << i;
    const HttpReply add =
        connection.send(rawRequest("POST", "/add", {{"Host", host()}, {"Content-Type", "application/json"}},
                                   R"({"domain":"site)" + std::to_string(i) + R"(.example","cc":"de"})"));
    EXPECT_EQ(add.status, 200) << i;
  }
  EXPECT_EQ(daemon_.status()["siteCount"], 5);
}

TEST_F(HelperdControlInterfaceTest, ExpectContinueGetsAContinueBeforeTheBody) {
  HttpConnection connection(daemon_.port());
  const std::string body = R"({"domain":"late.example","cc":"fr"})";
  const HttpReply interim = connection.send("POST /add HTTP/1.1\r\nHost: " + host() +
                                            "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n" +
                                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(interim.status, 100);
  const HttpReply reply = connection.send(body);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(daemon_.status()["sites"]["late.example"]["cc"], "fr");
}

}  // namespace
}  // namespace vw::helperd::test
