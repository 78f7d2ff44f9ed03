// Providers changed through the control interface, and the kinds of way out
// that need more than a bare address: an HTTP proxy with a login (real
// tinyproxy with BasicAuth) and Tor (a SOCKS5 peer standing on Tor's port,
// showing the login each chosen site comes with).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "echo_origin.h"
#include "http_exchange.h"
#include "support/e2e.h"
#include "upstream_peer.h"
#include "veldwayd_process.h"

namespace vw::helperd::test {
namespace {

using nlohmann::json;

constexpr std::uint16_t kTinyproxyPort = 18080;

class HelperdProvidersApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolveInThisNamespace({"chosen.test", "www.chosen.test", "second.test"}, originAddress());
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
  }

  HttpReply post(const std::string& path, const std::string& body) {
    return postJson(daemon_.port(), path, body);
  }
  json providers(Veldwayd& daemon) {
    return json::parse(get(daemon.port(), "/providers").body, nullptr, false)["providers"];
  }
  static json byId(const json& list, const std::string& id) {
    for (const auto& p : list)
      if (p["id"] == id) return p;
    return nullptr;
  }
  std::filesystem::path file() const { return home_.path() / ".veldway" / "providers.json"; }
  json stored() const { return json::parse(readFileText(file()), nullptr, false); }
  std::string through(const std::string& host) { return host + ":" + std::to_string(origin_.port()); }
  HttpReply getVia(const std::string& authority, const std::string& path = "/") {
    return sendOnce(daemon_.proxyPort(),
                    rawRequest("GET", "http://" + authority + path, {{"Host", authority}}));
  }

  ScratchDir home_;
  Veldwayd daemon_{home_.path()};
  EchoOrigin origin_{80};  // the sites the tests browse, on the usual port
};

TEST_F(HelperdProvidersApiTest, AddRemoveAndTheFileAsAPersonLeftIt) {
  // The person's own file: a member and an entry the helper does not use,
  // and a member of their own in an entry.
  writeFileText(file(), R"({"note": "mine", "zone": "home", "providers": [
      {"id": "keep", "proxy": "127.0.0.1:18080", "comment": "the office proxy"},
      {"id": "odd", "proxy": "ftp://127.0.0.1:21"}]})");

  struct Case {
    std::string body;
    int status;
    std::string error;  // part of the reason, for a refusal
  };
  const Case adds[] = {
      {R"({"id":"nl1","name":"Amsterdam","cc":"NL","proxy":"http://me:pa%40ss@127.0.0.1:18082"})", 200, ""},
      {R"({"id":"tor","proxy":"tor"})", 200, ""},
      {R"({"id":"s5","cc":"de","proxy":"socks5://127.0.0.1:1080"})", 200, ""},
      {R"({"name":"no id","proxy":"127.0.0.1:1"})", 400, "\"id\""},
      {R"({"id":"Bad Id!","proxy":"127.0.0.1:1"})", 400, "\"id\""},
      {R"({"id":7,"proxy":"127.0.0.1:1"})", 400, "\"id\""},
      {R"({"id":"x","name":["n"],"proxy":"127.0.0.1:1"})", 400, "\"name\""},
      {R"({"id":"x","cc":"xyz","proxy":"127.0.0.1:1"})", 400, "\"cc\""},
      {R"({"id":"x"})", 400, "no \"proxy\""},
      {R"({"id":"x","proxy":5})", 400, "\"proxy\" is not a string"},
      {R"({"id":"x","proxy":"127.0.0.1"})", 400, "host:port"},
      {R"({"id":"x","proxy":"ftp://127.0.0.1:21"})", 400, "scheme"},
      {R"({"id":"x","proxy":"ssh://me:pw@server.test"})", 400, "never a password"},
      {R"({"id":"x","proxy":"https://proxy.test"})", 400, "host:port"},
      {R"({"id":"x","proxy":"socks5://user@127.0.0.1:1080"})", 400, "user:password"},
      {R"({"id":"x","proxy":"127.0.0.1:1","password":"p"})", 400, "\"password\""},
      {R"({"id":"direct","proxy":"127.0.0.1:1"})", 400, "built in"},
      {R"({"id":"DIRECT","proxy":"127.0.0.1:1"})", 400, "built in"},
      {R"(["x"])", 400, "JSON object"},
      {R"({"id":"x",)", 400, "not valid JSON"},
      // An existing id is replaced; the person's own member of that entry stays.
      {R"({"id":"keep","name":"Office","cc":"gb","proxy":"127.0.0.1:18081"})", 200, ""},
  };
  for (const auto& c : adds) {
    const HttpReply r = post("/providers/add", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    const json reply = json::parse(r.body, nullptr, false);
    if (c.status == 200) {
      EXPECT_EQ(reply["ok"], true) << r.body;
      EXPECT_TRUE(reply["provider"].is_object()) << r.body;
    } else {
      EXPECT_NE(reply["error"].get<std::string>().find(c.error), std::string::npos)
          << c.body << " -> " << r.body;
    }
  }

  json list = providers(daemon_);
  ASSERT_EQ(list.size(), 5u) << list.dump();  // direct, keep, nl1, tor, s5
  EXPECT_EQ(byId(list, "nl1")["kind"], "http");
  EXPECT_EQ(byId(list, "nl1")["cc"], "nl");
  EXPECT_EQ(byId(list, "nl1")["host"], "127.0.0.1");
  EXPECT_EQ(byId(list, "nl1")["login"], true);
  EXPECT_EQ(byId(list, "nl1")["state"], "not checked");
  EXPECT_TRUE(byId(list, "nl1")["hint"].is_string());
  EXPECT_EQ(byId(list, "tor")["kind"], "tor");
  EXPECT_EQ(byId(list, "tor")["type"], "socks5");
  EXPECT_EQ(byId(list, "s5")["kind"], "socks5");
  EXPECT_EQ(byId(list, "keep")["name"], "Office");
  EXPECT_EQ(byId(list, "keep")["port"], 18081);
  EXPECT_EQ(list.dump().find("pa@ss"), std::string::npos);
  EXPECT_EQ(list.dump().find("pa%40ss"), std::string::npos);

  ASSERT_EQ(post("/providers/remove", R"({"id":"s5"})").status, 200);
  EXPECT_EQ(json::parse(post("/providers/remove", R"({"id":"s5"})").body)["removed"], false);
  EXPECT_EQ(post("/providers/remove", R"({"id":"direct"})").status, 400);
  EXPECT_EQ(post("/providers/remove", R"({})").status, 400);
  EXPECT_EQ(post("/providers/remove", R"({"id":["s5"]})").status, 400);
  EXPECT_EQ(post("/providers/check", R"({"id":"nothere"})").status, 400);

  // Saved 0600, with what the person had and the helper does not use.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json saved = stored();
  EXPECT_EQ(saved["note"], "mine");
  // In the person's order, not sorted.
  const std::string text = readFileText(file());
  EXPECT_LT(text.find("\"zone\""), text.find("\"providers\"")) << text;
  ASSERT_EQ(saved["providers"].size(), 4u) << saved.dump();  // keep, odd, nl1, tor
  EXPECT_EQ(saved["providers"][0]["id"], "keep");
  EXPECT_EQ(saved["providers"][0]["comment"], "the office proxy");
  EXPECT_EQ(saved["providers"][0]["proxy"], "127.0.0.1:18081");
  EXPECT_EQ(saved["providers"][1]["proxy"], "ftp://127.0.0.1:21");
  EXPECT_EQ(saved["providers"][2]["id"], "nl1");
  EXPECT_EQ(daemon_.log().find("pa%40ss"), std::string::npos);

  // A second helper reads what the first wrote, and an edit by hand is read again.
  ASSERT_TRUE(daemon_.stop().has_value());
  Veldwayd second(home_.path());
  ASSERT_TRUE(second.start()) << second.log();
  list = providers(second);
  EXPECT_EQ(list.size(), 4u) << list.dump();
  EXPECT_EQ(byId(list, "nl1")["name"], "Amsterdam");
  writeFileText(file(), R"({"providers": [{"id": "byhand", "proxy": "127.0.0.1:3128"}]})");
  list = providers(second);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[1]["id"], "byhand");
  ASSERT_TRUE(second.stop().has_value());
  ASSERT_TRUE(daemon_.start());
}

TEST_F(HelperdProvidersApiTest, HostileRequestsToTheProviderRoutesAreRefused) {
  const std::string host = "127.0.0.1:" + std::to_string(daemon_.port());
  const std::string body = R"({"id":"evil","proxy":"127.0.0.1:18080"})";
  const Fields json = {{"Host", host}, {"Content-Type", "application/json"}};
  struct Case {
    std::string what;
    std::string raw;
    int status;
  };
  auto with = [&](Fields fields) { return rawRequest("POST", "/providers/add", fields, body); };
  const Case cases[] = {
      {"a page's Origin",
       with({{"Host", host}, {"Content-Type", "application/json"}, {"Origin", "https://evil.test"}}), 403},
      {"cross-site fetch",
       with({{"Host", host}, {"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}), 403},
      {"a rebinding Host",
       with({{"Host", "evil.test:" + std::to_string(daemon_.port())}, {"Content-Type", "application/json"}}),
       403},
      {"a form", with({{"Host", host}, {"Content-Type", "application/x-www-form-urlencoded"}}), 415},
      {"text", with({{"Host", host}, {"Content-Type", "text/plain"}}), 415},
      {"too large", rawRequest("POST", "/providers/add", json, std::string(65 * 1024, ' ')), 413},
      {"GET", rawRequest("GET", "/providers/add", {{"Host", host}}), 405},
      {"remove from a page",
       rawRequest("POST", "/providers/remove",
                  {{"Host", host}, {"Content-Type", "application/json"}, {"Origin", "null"}},
                  R"({"id":"x"})"),
       403},
      {"check from a page",
       rawRequest("POST", "/providers/check", {{"Host", host}, {"Content-Type", "text/plain"}},
                  R"({"id":"x"})"),
       415},
      {"a host key accepted from a page",
       rawRequest("POST", "/providers/accept-host-key",
                  {{"Host", host}, {"Content-Type", "application/json"}, {"Origin", "https://evil.test"}},
                  R"({"id":"x","fingerprint":"SHA256:x"})"),
       403},
      {"a host key as a form",
       rawRequest("POST", "/providers/accept-host-key",
                  {{"Host", host}, {"Content-Type", "application/x-www-form-urlencoded"}}, "id=x"),
       415},
      {"a host key without a fingerprint",
       rawRequest("POST", "/providers/accept-host-key",
                  {{"Host", host}, {"Content-Type", "application/json"}}, R"({"id":"x"})"),
       400},
      {"a host key of no SSH provider",
       rawRequest("POST", "/providers/accept-host-key",
                  {{"Host", host}, {"Content-Type", "application/json"}},
                  R"({"id":"x","fingerprint":"SHA256:x"})"),
       400},
  };
  for (const auto& c : cases) EXPECT_EQ(sendOnce(daemon_.port(), c.raw).status, c.status) << c.what;
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(providers(daemon_).size(), 1u);
}

TEST_F(HelperdProvidersApiTest, HttpProxyWithALoginRoutesAndItsCheckSaysWhyNot) {
  UpstreamPeer tinyproxy(UpstreamPeer::Kind::Tinyproxy, home_.path() / "tinyproxy", kTinyproxyPort);
  tinyproxy.requireLogin("walker", "s3cret");
  ASSERT_TRUE(tinyproxy.start()) << tinyproxy.log();
  const std::string address = "127.0.0.1:" + std::to_string(kTinyproxyPort);
  ASSERT_EQ(
      post("/providers/add", R"({"id":"nl1","cc":"nl","proxy":"http://walker:wrong@)" + address + R"("})")
          .status,
      200);
  ASSERT_EQ(post("/add", R"({"domain":"chosen.test","cc":"nl","provider":"nl1"})").status, 200);

  // A wrong password: the check says no, and why, in words a person can act on.
  HttpReply r = post("/providers/check", R"({"id":"nl1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json reply = json::parse(r.body);
  EXPECT_EQ(reply["working"], false) << r.body;
  EXPECT_NE(reply["error"].get<std::string>().find("Unauthorized"), std::string::npos) << r.body;
  EXPECT_EQ(reply["provider"]["state"], "not working") << r.body;
  EXPECT_NE(reply["provider"]["hint"].get<std::string>().find("user name and password"), std::string::npos);

  // The right one: checked, and a chosen site goes through, plain and tunnelled.
  ASSERT_EQ(
      post("/providers/add", R"({"id":"nl1","cc":"nl","proxy":"http://walker:s3cret@)" + address + R"("})")
          .status,
      200);
  r = post("/providers/check", R"({"id":"nl1"})");
  reply = json::parse(r.body);
  EXPECT_EQ(reply["working"], true) << r.body << tinyproxy.log();
  EXPECT_EQ(reply["provider"]["state"], "working") << r.body;
  EXPECT_EQ(reply["provider"]["connected"], true) << r.body;

  ASSERT_EQ(post("/up", "{}").status, 200) << daemon_.log();
  const HttpReply plain = getVia(through("www.chosen.test"), "/plain");
  ASSERT_EQ(plain.status, 200) << plain.body << daemon_.log();
  EXPECT_EQ(json::parse(plain.body)["target"], "/plain");
  // The login is the upstream's business: the origin never sees it.
  EXPECT_FALSE(json::parse(plain.body)["headers"].contains("proxy-authorization")) << plain.body;
  HttpConnection tunnel(daemon_.proxyPort());
  const std::string chosen = through("chosen.test");
  ASSERT_EQ(tunnel.send(rawRequest("CONNECT", chosen, {{"Host", chosen}}), true).status, 200)
      << daemon_.log();
  EXPECT_EQ(tunnel.send(rawRequest("GET", "/inside", {{"Host", chosen}})).status, 200);
  const std::string log = tinyproxy.log();
  EXPECT_NE(log.find("www.chosen.test"), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT chosen.test"), std::string::npos) << log;
  EXPECT_EQ(daemon_.log().find("s3cret"), std::string::npos);
}

// A SOCKS5 server on Tor's port: takes any user name and password, notes
// the user name of each CONNECT, and answers the request inside the tunnel
// itself with that user name.
class TorStandIn {
 public:
  TorStandIn() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9050);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 16) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~TorStandIn() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listening_; }
  // "user name -> destination host" of each CONNECT, in order.
  std::vector<std::pair<std::string, std::string>> streams() {
    const std::lock_guard lock(mutex_);
    return streams_;
  }

 private:
  static bool readAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = ::recv(fd, p, size, 0);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static void sendAll(int fd, const std::string& bytes) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval timeout{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    unsigned char head[2];
    if (!readAll(fd, head, 2) || head[0] != 5) return;
    std::string methods(head[1], '\0');
    if (!readAll(fd, methods.data(), methods.size())) return;
    std::string user;
    if (methods.find('\x02') != std::string::npos) {
      sendAll(fd, std::string("\x05\x02", 2));
      unsigned char length = 0;
      if (!readAll(fd, head, 1) || !readAll(fd, &length, 1)) return;
      user.resize(length);
      if (!readAll(fd, user.data(), length) || !readAll(fd, &length, 1)) return;
      std::string password(length, '\0');
      if (!readAll(fd, password.data(), length)) return;
      sendAll(fd, std::string("\x01\x00", 2));
    } else {
      sendAll(fd, std::string("\x05\x00", 2));
    }
    unsigned char request[5];
    if (!readAll(fd, request, 5) || request[3] != 3) return;
    std::string host(request[4], '\0');
    unsigned char port[2];
    if (!readAll(fd, host.data(), host.size()) || !readAll(fd, port, 2)) return;
    {
      const std::lock_guard lock(mutex_);
      streams_.emplace_back(user, host);
    }
    sendAll(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    // The request inside: read its header, answer with the stream's user name.
    std::string seen;
    char c = 0;
    while (seen.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) seen.push_back(c);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(user.size()) +
                    "\r\nConnection: close\r\n\r\n" + user);
  }

  int listener_ = -1;
  bool listening_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> streams_;
};

TEST_F(HelperdProvidersApiTest, TorGivesEachChosenSiteAStreamOfItsOwn) {
  TorStandIn tor;
  ASSERT_TRUE(tor.listening());
  ASSERT_EQ(post("/providers/add", R"({"id":"tor","cc":"se","proxy":"tor"})").status, 200);
  ASSERT_EQ(post("/add", R"({"domain":"chosen.test","cc":"se","provider":"tor"})").status, 200);
  ASSERT_EQ(post("/add", R"({"domain":"second.test","cc":"se","provider":"tor"})").status, 200);
  ASSERT_EQ(post("/up", "{}").status, 200) << daemon_.log();

  const HttpReply first = getVia(through("chosen.test"));
  const HttpReply sub = getVia(through("www.chosen.test"));
  const HttpReply second = getVia(through("second.test"));
  ASSERT_EQ(first.status, 200) << daemon_.log();
  ASSERT_EQ(sub.status, 200) << daemon_.log();
  ASSERT_EQ(second.status, 200) << daemon_.log();
  // One login per chosen site, its subdomains included; another site, another login.
  EXPECT_EQ(first.body, "chosen.test");
  EXPECT_EQ(sub.body, "chosen.test");
  EXPECT_EQ(second.body, "second.test");
  // The same for a provider named by Tor's address rather than "tor".
  ASSERT_EQ(post("/providers/add", R"({"id":"tor","cc":"se","proxy":"socks5://127.0.0.1:9050"})").status,
            200);
  const HttpReply again = getVia(through("second.test"));
  EXPECT_EQ(again.body, "second.test");
  const json listed = byId(providers(daemon_), "tor");
  EXPECT_EQ(listed["kind"], "tor");
  EXPECT_EQ(listed["host"], "127.0.0.1");
  EXPECT_EQ(listed["port"], 9050);
}

}  // namespace
}  // namespace vw::helperd::test
