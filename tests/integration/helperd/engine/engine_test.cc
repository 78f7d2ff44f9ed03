// The engine through the control interface and through its own proxy port:
// bringing it up, real traffic through it (tunnel and plain HTTP), and the
// faults it reports.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "echo_origin.h"
#include "http_exchange.h"
#include "veldwayd_process.h"

namespace vw::helperd::test {
namespace {

using nlohmann::json;

constexpr std::uint16_t kFirstProxyPort = 8790;
constexpr std::uint16_t kLastProxyPort = 8799;

class HelperdEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.start()) << daemon_.log(); }

  HttpReply up() { return postJson(daemon_.port(), "/up", "{}"); }
  std::string origin() const { return origin_.authority(); }

  ScratchDir home_;
  Veldwayd daemon_{home_.path()};
  EchoOrigin origin_;
};

TEST_F(HelperdEngineTest, UpStartsTheProxyAndChecksTrafficThroughIt) {
  const HttpReply reply = up();
  ASSERT_EQ(reply.status, 200) << reply.body << daemon_.log();
  const json s = daemon_.status();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["proxyPortOpen"], true);
  EXPECT_EQ(s["proxyTrafficOk"], true);
  EXPECT_EQ(s["needsAttention"], false);
  EXPECT_EQ(s["proxyPort"], kFirstProxyPort);
  EXPECT_EQ(s["lastSelfCheck"]["ok"], true);
  EXPECT_FALSE(portIsFree(kFirstProxyPort));
}

TEST_F(HelperdEngineTest, TunnelCarriesTrafficBothWays) {
  ASSERT_EQ(up().status, 200);
  HttpConnection browser(daemon_.proxyPort());
  const HttpReply established =
      browser.send(rawRequest("CONNECT", origin(), {{"Host", origin()}}), /*noBody=*/true);
  ASSERT_EQ(established.status, 200);
  // Inside the tunnel the browser talks to the origin itself, keep-alive included.
  for (const std::string path : {"/first", "/second"}) {
    const HttpReply reply = browser.send(rawRequest("POST", path, {{"Host", origin()}}, "payload" + path));
    ASSERT_EQ(reply.status, 200);
    const json echo = json::parse(reply.body);
    EXPECT_EQ(echo["target"], path);
    EXPECT_EQ(echo["body"], "payload" + path);
  }
}

TEST_F(HelperdEngineTest, TunnelCarriesABulkTransferBothWaysAndCountsItForTheSite) {
  // The origin's address as a chosen site that leaves directly by the user's choice.
  ASSERT_EQ(
      postJson(daemon_.port(), "/add",
               std::string(R"({"domain": ")") + originAddress() + R"(", "cc": "nl", "provider": "direct"})")
          .status,
      200);
  ASSERT_EQ(up().status, 200);
  std::string payload;
  for (int i = 0; payload.size() < 3 * 1024 * 1024; ++i) payload += "chunk " + std::to_string(i) + ";";
  HttpConnection browser(daemon_.proxyPort());
  ASSERT_EQ(browser.send(rawRequest("CONNECT", origin(), {{"Host", origin()}}), /*noBody=*/true).status, 200);
  const HttpReply reply = browser.send(rawRequest("POST", "/bulk", {{"Host", origin()}}, payload), false,
                                       std::chrono::seconds(30));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body)["body"], payload);
  // The counters follow the bytes as they move.
  const json site = daemon_.status()["sites"][originAddress()];
  EXPECT_GE(site["bytesSent"].get<std::uint64_t>(), payload.size());
  EXPECT_GE(site["bytesReceived"].get<std::uint64_t>(), payload.size());
  EXPECT_EQ(site["requests"], 1);
}

TEST_F(HelperdEngineTest, AKeptAliveClientKeepsItsConnectionToTheOriginToo) {
  ASSERT_EQ(up().status, 200);
  HttpConnection browser(daemon_.proxyPort());
  const auto get = [&](const std::string& path, Fields fields = {}) {
    fields.emplace_back("Host", origin());
    const HttpReply r = browser.send(rawRequest("GET", "http://" + origin() + path, fields));
    EXPECT_EQ(r.status, 200) << path;
    return r.status == 200 ? json::parse(r.body)["peerPort"].get<int>() : -1;
  };
  const int first = get("/one");
  EXPECT_EQ(get("/two"), first);
  // A request elsewhere on the same client connection gets its own.
  const HttpReply other =
      browser.send(rawRequest("GET", "http://" + std::string(originAddress()) + ":18099/", {{"Host", "x"}}));
  EXPECT_EQ(other.status, 502);
  EXPECT_TRUE(browser.closedByPeer());  // refusals end the client's connection
  // The origin connection the first client left idle carries the next
  // client's request, while that client's own connection closes as asked.
  HttpConnection again(daemon_.proxyPort());
  const HttpReply last = again.send(
      rawRequest("GET", "http://" + origin() + "/three", {{"Host", origin()}, {"Connection", "close"}}));
  ASSERT_EQ(last.status, 200);
  EXPECT_EQ(json::parse(last.body)["peerPort"].get<int>(), first);
  EXPECT_TRUE(again.closedByPeer());
}

TEST_F(HelperdEngineTest, ClientsThatCloseShareIdleOriginConnectionsThatStayUsableOnlyWhileOpen) {
  ASSERT_EQ(up().status, 200);
  auto site = std::make_unique<EchoOrigin>();
  const std::string authority = site->authority();
  const auto getOnce = [&](const std::string& path) {
    const HttpReply r = sendOnce(
        daemon_.proxyPort(),
        rawRequest("GET", "http://" + authority + path, {{"Host", authority}, {"Connection", "close"}}));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    if (r.status != 200) return -1;
    const json seen = json::parse(r.body);
    // The client's "close" is its own; the origin is asked to keep the connection.
    EXPECT_FALSE(seen["headers"].contains("connection")) << seen.dump();
    return seen["peerPort"].get<int>();
  };
  const int first = getOnce("/one");
  EXPECT_EQ(getOnce("/two"), first);
  EXPECT_EQ(getOnce("/three"), first);

  // The origin restarts on its port, closing every connection: the next
  // requests succeed on fresh connections whether or not the engine has
  // noticed the close yet.
  const std::uint16_t port = site->port();
  site.reset();
  site = std::make_unique<EchoOrigin>(port);
  const int fresh = getOnce("/after-restart");
  EXPECT_NE(fresh, first);
  EXPECT_EQ(getOnce("/again"), fresh);
}

// An origin whose reply comes in two parts: the first at once, the rest only
// when the test says so (a stream of events, a page sent in pieces).
class TwoPartOrigin {
 public:
  TwoPartOrigin() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, originAddress(), &address.sin_addr);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the two-part origin cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TwoPartOrigin() {
    sendRest();
    ::shutdown(listener_, SHUT_RDWR);  // ends a wait for a connection that never came
    thread_.join();
    ::close(listener_);
  }
  std::string authority() const { return std::string(originAddress()) + ":" + std::to_string(port_); }
  void sendRest() {
    if (released_) return;
    released_ = true;
    rest_.set_value();
  }

 private:
  void serve() {
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto send = [c](const std::string& text) { return ::write(c, text.data(), text.size()); };
    send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    restSent_.wait();
    send("4\r\nlast\r\n0\r\n\r\n");
    ::close(c);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::promise<void> rest_;
  std::future<void> restSent_ = rest_.get_future();
  bool released_ = false;
  std::thread thread_;
};

TEST_F(HelperdEngineTest, APartOfAReplyReachesTheClientWithoutWaitingForTheRest) {
  ASSERT_EQ(up().status, 200);
  TwoPartOrigin origin;
  HttpConnection browser(daemon_.proxyPort());
  ASSERT_TRUE(browser.write(rawRequest("GET", "http://" + origin.authority() + "/events",
                                       {{"Host", origin.authority()}, {"Connection", "close"}})));
  std::string seen;
  while (seen.find("first") == std::string::npos) {
    const std::string more = browser.read(1);
    if (more.empty()) break;  // nothing more within the read's bound
    seen += more;
  }
  EXPECT_NE(seen.find("first"), std::string::npos) << "only this came before the rest was sent: " << seen;
  origin.sendRest();
  std::string rest;
  while (rest.find("0\r\n\r\n") == std::string::npos) {
    const std::string more = browser.read(1);
    if (more.empty()) break;
    rest += more;
  }
  EXPECT_NE(rest.find("last"), std::string::npos) << rest;
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << "the reply ends as the origin's did: " << rest;
}

TEST_F(HelperdEngineTest, PlainHttpIsForwardedOriginFormWithoutHopByHopHeaders) {
  ASSERT_EQ(up().status, 200);
  std::string body;
  for (int i = 0; body.size() < 200 * 1024; ++i) body += "line " + std::to_string(i) + "\n";
  // A chunked upload bigger than any single buffer of the proxy.
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 7000) {
    const std::string piece = body.substr(at, 7000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";

  const HttpReply reply =
      sendOnce(daemon_.proxyPort(), rawRequest("POST", "http://" + origin() + "/upload?x=1",
                                               {{"Host", origin()},
                                                {"Proxy-Connection", "keep-alive"},
                                                {"Proxy-Authorization", "Basic c2VjcmV0"},
                                                {"Connection", "keep-alive, X-Hop"},
                                                {"X-Hop", "dropped"},
                                                {"X-Kept", "kept"},
                                                {"Transfer-Encoding", "chunked"}},
                                               chunked));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json echo = json::parse(reply.body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["target"], "/upload?x=1");
  EXPECT_EQ(echo["body"], body);
  const json& headers = echo["headers"];
  EXPECT_EQ(headers["host"], origin());
  EXPECT_EQ(headers["x-kept"], "kept");
  // The client keeps its connection, so the engine keeps its own.
  EXPECT_FALSE(headers.contains("connection")) << headers.dump();
  EXPECT_FALSE(headers.contains("proxy-connection"));
  EXPECT_FALSE(headers.contains("proxy-authorization"));
  EXPECT_FALSE(headers.contains("x-hop"));
}

TEST_F(HelperdEngineTest, ProxyRefusesWhatItCannotCarry) {
  ASSERT_EQ(up().status, 200);
  const std::uint16_t proxy = daemon_.proxyPort();
  const std::string proxyPort = std::to_string(proxy);
  const std::string controlPort = std::to_string(daemon_.port());
  const std::string closed = std::string(originAddress()) + ":18099";
  struct Case {
    std::string name;
    std::string raw;
    int expected;
  };
  const auto connect = [](const std::string& authority) {
    return rawRequest("CONNECT", authority, {{"Host", authority}});
  };
  const Case cases[] = {
      {"itself by CONNECT", connect("127.0.0.1:" + proxyPort), 403},
      {"itself by URI", rawRequest("GET", "http://127.0.0.1:" + proxyPort + "/", {{"Host", "x"}}), 403},
      {"itself by name", connect("localhost:" + proxyPort), 403},
      {"itself as 0.0.0.0", connect("0.0.0.0:" + proxyPort), 403},
      {"the control port", connect("127.0.0.1:" + controlPort), 403},
      {"loopback service by name",
       rawRequest("GET", "http://localhost:" + controlPort + "/status", {{"Host", "x"}}), 403},
      {"IPv6 loopback", connect("[::1]:" + proxyPort), 403},
      {"IPv4-mapped loopback", connect("[::ffff:127.0.0.1]:" + controlPort), 403},
      {"other loopback address", connect("127.1.2.3:80"), 403},
      {"link-local", connect("169.254.169.254:80"), 403},
      {"multicast", connect("224.0.0.1:80"), 403},
      {"broadcast", connect("255.255.255.255:80"), 403},
      {"not a proxy request", rawRequest("GET", "/status", {{"Host", "127.0.0.1:" + proxyPort}}), 400},
      {"https without CONNECT", rawRequest("GET", "https://" + origin() + "/", {{"Host", origin()}}), 400},
      {"CONNECT without port", connect(originAddress()), 400},
      {"closed port", connect(closed), 502},
  };
  for (const auto& c : cases) {
    HttpConnection connection(proxy);
    EXPECT_EQ(connection.send(c.raw, c.raw.starts_with("CONNECT")).status, c.expected) << c.name;
  }
  // Still serving.
  EXPECT_EQ(sendOnce(proxy, rawRequest("GET", "http://" + origin() + "/after", {{"Host", origin()}})).status,
            200);
  EXPECT_EQ(daemon_.status()["proxyTrafficOk"], true);  // the self-check has a way of its own
}

TEST_F(HelperdEngineTest, NoFreeProxyPortIsAFaultThatUpRepairsOnceAPortIsFree) {
  PortBlocker blocker;
  for (unsigned p = kFirstProxyPort; p <= kLastProxyPort; ++p)
    ASSERT_TRUE(blocker.take(static_cast<std::uint16_t>(p)));

  HttpReply reply = up();
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(json::parse(reply.body)["error"].get<std::string>().find("no free proxy port"),
            std::string::npos);
  json s = daemon_.status();
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["proxyPortOpen"], false);
  EXPECT_EQ(s["needsAttention"], true);
  EXPECT_EQ(s["problems"].size(), 1u);

  blocker.releaseAll();
  reply = up();
  EXPECT_EQ(reply.status, 200) << reply.body;
  s = daemon_.status();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["needsAttention"], false);
  EXPECT_EQ(s["problems"], json::array());
}

TEST_F(HelperdEngineTest, UpOnAHealthyEngineKeepsItsPortAndOpenTunnels) {
  ASSERT_EQ(up().status, 200);
  const std::uint16_t proxy = daemon_.proxyPort();
  HttpConnection browser(proxy);
  ASSERT_EQ(browser.send(rawRequest("CONNECT", origin(), {{"Host", origin()}}), true).status, 200);

  ASSERT_EQ(up().status, 200);
  EXPECT_EQ(daemon_.proxyPort(), proxy);
  EXPECT_EQ(browser.send(rawRequest("GET", "/still-open", {{"Host", origin()}})).status, 200);
}

// Another helper still held the engine's usual port when this one started
// (the hand-over between a session's helper and the agent's): the engine
// runs on a stand-in until the usual port is free, then moves back, and what
// is open on the stand-in finishes there.
TEST_F(HelperdEngineTest, AnEngineOnAStandInPortMovesBackOnceItsOwnIsFreeWithoutCuttingTunnels) {
  ASSERT_EQ(up().status, 200);
  const std::uint16_t usual = daemon_.proxyPort();
  ASSERT_TRUE(daemon_.stop().has_value());
  PortBlocker blocker;
  ASSERT_TRUE(blocker.take(usual));
  ASSERT_TRUE(daemon_.start()) << daemon_.log();
  ASSERT_EQ(up().status, 200);
  const std::uint16_t standIn = daemon_.proxyPort();
  ASSERT_NE(standIn, usual);

  HttpConnection tunnel(standIn);
  ASSERT_EQ(tunnel.send(rawRequest("CONNECT", origin(), {{"Host", origin()}}), true).status, 200);

  // Still held: the engine stays where it is.
  ASSERT_EQ(up().status, 200);
  EXPECT_EQ(daemon_.proxyPort(), standIn);

  // Free: the periodic check's request moves it back.
  blocker.releaseAll();
  const HttpReply moved = up();
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json::parse(moved.body)["proxyPort"], usual) << daemon_.log();
  const json s = daemon_.status();
  EXPECT_EQ(s["proxyPort"], usual);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["proxyTrafficOk"], true);

  // The tunnel opened on the stand-in still carries traffic ...
  EXPECT_EQ(tunnel.send(rawRequest("GET", "/still-open", {{"Host", origin()}})).status, 200);
  // ... while new clients are served, and the PAC names, the usual port only.
  EXPECT_FALSE(HttpConnection(standIn).connected());
  const std::string self = "127.0.0.1:" + std::to_string(usual);
  const HttpReply pac = sendOnce(usual, rawRequest("GET", "/proxy.pac", {{"Host", self}}));
  ASSERT_EQ(pac.status, 200) << pac.body;
  EXPECT_NE(pac.body.find("PROXY " + self), std::string::npos) << pac.body;
  EXPECT_EQ(pac.body.find(":" + std::to_string(standIn)), std::string::npos) << pac.body;
  EXPECT_EQ(sendOnce(usual, rawRequest("GET", "http://" + origin() + "/", {{"Host", origin()}})).status, 200);
  EXPECT_EQ(tunnel.send(rawRequest("GET", "/and-again", {{"Host", origin()}})).status, 200);
}

}  // namespace
}  // namespace vw::helperd::test
