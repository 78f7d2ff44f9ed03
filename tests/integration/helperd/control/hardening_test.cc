// No request a web page can make may drive the helper: every hostile variant
// is refused with its status, and the state is the same afterwards.

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "http_exchange.h"
#include "support/e2e.h"
#include "veldwayd_process.h"

namespace vw::helperd::test {
namespace {

using nlohmann::json;

struct Hostile {
  std::string name;
  std::string raw;
  int expected;
};

class HelperdHardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
    // Some state for the hostile requests to try to change.
    ASSERT_EQ(postJson(daemon_.port(), "/add", R"({"domain":"kept.example","cc":"de"})").status, 200);
    ASSERT_EQ(postJson(daemon_.port(), "/pending-seeds", R"({"seeds":["kept.example"],"intent":""})").status,
              200);
  }

  std::string port() const { return std::to_string(daemon_.port()); }
  std::string host() const { return "127.0.0.1:" + port(); }

  // What a hostile request could change, read back through the interface
  // and from the disk.
  std::string snapshot() {
    json s = daemon_.status();
    return readFileText(daemon_.stateFile()) + "\n" + s["sites"].dump() + s["pendingSeeds"].dump() +
           s["openOptionsRequests"].dump() + s["running"].dump() + s["provider"].dump();
  }

  ScratchDir home_;
  Veldwayd daemon_{home_.path()};
};

TEST_F(HelperdHardeningTest, HostileRequestsAreRefusedAndChangeNothing) {
  const std::string add = R"({"domain":"evil.example","cc":"de","provider":"evil"})";
  const Fields jsonType{{"Content-Type", "application/json"}};
  auto with = [](Fields a, const Fields& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Fields ok = with({{"Host", host()}}, jsonType);
  const std::string big(70 * 1024, 'x');  // above the 64 KiB cap

  const std::vector<Hostile> cases = {
      // Host: only the three loopback spellings with our port.
      {"no host", rawRequest("POST", "/add", jsonType, add), 403},
      {"empty host", rawRequest("POST", "/add", with({{"Host", ""}}, jsonType), add), 403},
      {"port only", rawRequest("POST", "/add", with({{"Host", ":" + port()}}, jsonType), add), 403},
      {"no port", rawRequest("POST", "/add", with({{"Host", "127.0.0.1"}}, jsonType), add), 403},
      {"trailing dot", rawRequest("POST", "/add", with({{"Host", "localhost.:" + port()}}, jsonType), add),
       403},
      {"trailing dot ip", rawRequest("POST", "/add", with({{"Host", "127.0.0.1.:" + port()}}, jsonType), add),
       403},
      {"another port", rawRequest("POST", "/add", with({{"Host", "127.0.0.1:9"}}, jsonType), add), 403},
      {"rebinding name",
       rawRequest("POST", "/add", with({{"Host", "attacker.example:" + port()}}, jsonType), add), 403},
      {"rebinding to localhost name",
       rawRequest("POST", "/add", with({{"Host", "localhost.attacker.example:" + port()}}, jsonType), add),
       403},
      {"two hosts", rawRequest("POST", "/add", with(ok, {{"Host", "attacker.example:" + port()}}), add), 403},
      {"absolute uri, other host", rawRequest("POST", "http://attacker.example:" + port() + "/add", ok, add),
       403},
      {"absolute uri, no port", rawRequest("POST", "http://127.0.0.1/add", ok, add), 403},
      {"absolute uri, user info", rawRequest("POST", "http://" + host() + "@attacker.example/add", ok, add),
       403},
      // Pages.
      {"origin", rawRequest("POST", "/add", with(ok, {{"Origin", "https://attacker.example"}}), add), 403},
      {"null origin", rawRequest("POST", "/add", with(ok, {{"Origin", "null"}}), add), 403},
      {"own origin", rawRequest("POST", "/up", with(ok, {{"Origin", "http://" + host()}}), "{}"), 403},
      {"cross-site fetch",
       rawRequest("POST", "/ui/open-options", with(ok, {{"Sec-Fetch-Site", "cross-site"}}), "{}"), 403},
      {"same-site fetch", rawRequest("POST", "/up", with(ok, {{"Sec-Fetch-Site", "same-site"}}), "{}"), 403},
      // Media types a page can post without a preflight, and others.
      {"text/plain", rawRequest("POST", "/add", {{"Host", host()}, {"Content-Type", "text/plain"}}, add),
       415},
      {"form",
       rawRequest("POST", "/add", {{"Host", host()}, {"Content-Type", "application/x-www-form-urlencoded"}},
                  add),
       415},
      {"multipart",
       rawRequest("POST", "/add", {{"Host", host()}, {"Content-Type", "multipart/form-data; boundary=b"}},
                  add),
       415},
      {"no content type", rawRequest("POST", "/up", {{"Host", host()}}, "{}"), 415},
      {"json-looking type",
       rawRequest("POST", "/up", {{"Host", host()}, {"Content-Type", "text/json"}}, "{}"), 415},
      // Size, declared and chunked.
      {"over the cap",
       rawRequest("POST", "/add", ok, R"({"domain":"evil.example","cc":"de","pad":")" + big + "\"}"), 413},
      {"chunked over the cap",
       rawRequest(
           "POST", "/add", with(ok, {{"Transfer-Encoding", "chunked"}}),
           "10\r\n{\"domain\":\"e.ex\"\r\n" +
               [&] {
                 char size[16];
                 std::snprintf(size, sizeof size, "%zx", big.size());
                 return std::string(size) + "\r\n" + big + "\r\n0\r\n\r\n";
               }()),
       413},
      // Paths and methods.
      {"preflight",
       rawRequest("OPTIONS", "/add",
                  {{"Host", host()},
                   {"Origin", "https://attacker.example"},
                   {"Access-Control-Request-Method", "POST"}}),
       403},
      {"options", rawRequest("OPTIONS", "/add", {{"Host", host()}}), 405},
      {"get on a post", rawRequest("GET", "/up", {{"Host", host()}}), 405},
      {"put", rawRequest("PUT", "/add", ok, add), 405},
      {"post on status", rawRequest("POST", "/status", ok, "{}"), 405},
      {"unknown path", rawRequest("POST", "/add-site", ok, add), 404},
      {"trailing slash", rawRequest("POST", "/add/", ok, add), 404},
      {"encoded path", rawRequest("POST", "/%61dd", ok, add), 404},
      // Not HTTP as the parser reads it.
      {"garbage", "\x16\x03\x01 not http\r\n\r\n", 400},
  };

  for (const auto& c : cases) {
    const std::string before = snapshot();
    const HttpReply reply = sendOnce(daemon_.port(), c.raw);
    EXPECT_EQ(reply.status, c.expected) << c.name << ": " << reply.body;
    EXPECT_FALSE(reply.has("access-control-allow-origin")) << c.name;
    if (reply.status != 0) {
      const json body = json::parse(reply.body, nullptr, false);
      EXPECT_TRUE(body.is_object() && body["error"].is_string()) << c.name << ": " << reply.body;
    }
    EXPECT_EQ(snapshot(), before) << c.name;
  }

  // The same request, sent as the application sends it, does get through:
  // the table above was refused for its hostile part alone.
  ASSERT_EQ(sendOnce(daemon_.port(), rawRequest("POST", "/add", ok, add)).status, 200);
  EXPECT_EQ(daemon_.status()["siteCount"], 2);
}

TEST_F(HelperdHardeningTest, LoopbackSpellingsAndHarmlessFetchMetadataPass) {
  for (const auto& fields : std::vector<Fields>{
           {{"Host", "localhost:" + port()}},
           {{"Host", "[::1]:" + port()}},
           {{"Host", host()}, {"Sec-Fetch-Site", "none"}},
           {{"Host", host()}, {"Sec-Fetch-Site", "same-origin"}},
       }) {
    const HttpReply reply = sendOnce(daemon_.port(), rawRequest("GET", "/status", fields));
    EXPECT_EQ(reply.status, 200) << fields[0].second;
    EXPECT_FALSE(reply.has("access-control-allow-origin"));
  }
  const HttpReply absolute =
      sendOnce(daemon_.port(), rawRequest("GET", "http://" + host() + "/status", {{"Host", host()}}));
  EXPECT_EQ(absolute.status, 200);
}

TEST_F(HelperdHardeningTest, MediaTypeAndSizeAreJudgedBeforeTheBodyArrives) {
  // Headers only: a server that waited for the declared body would not
  // answer before the client gives up.
  for (const auto& [fields, expected] : std::vector<std::pair<Fields, int>>{
           {{{"Host", host()}, {"Content-Type", "text/plain"}, {"Content-Length", "1000"}}, 415},
           {{{"Host", host()}, {"Content-Type", "application/json"}, {"Content-Length", "10000000"}}, 413},
           {{{"Host", "attacker.example:" + port()},
             {"Content-Type", "application/json"},
             {"Content-Length", "50"}},
            403},
       }) {
    HttpConnection connection(daemon_.port());
    const HttpReply reply =
        connection.send(rawRequest("POST", "/add", fields), false, std::chrono::seconds(5));
    EXPECT_EQ(reply.status, expected);
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_TRUE(connection.closedByPeer());
  }
}

// Another account on the same machine reaches the same loopback port; it
// must not drive this user's helper, nor learn its state.
TEST_F(HelperdHardeningTest, AnotherUserIsRefusedBeforeTheRequestIsRead) {
  if (::geteuid() == 65534) GTEST_SKIP() << "runs as the uid it would switch to";
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const std::string curl = "curl -q -s -o /dev/stderr -w '%{http_code}' --max-time 5 ";
  const std::string base = "http://" + host();
  const std::string before = snapshot();
  for (const auto& [name, command] : std::vector<std::pair<std::string, std::string>>{
           {"status", curl + base + "/status 2>/dev/null"},
           {"add",
            curl + "-H 'Content-Type: application/json' -d '{\"domain\":\"evil.example\",\"cc\":\"de\"}' " +
                base + "/add 2>/dev/null"},
           {"up", curl + "-H 'Content-Type: application/json' -d '{}' " + base + "/up 2>/dev/null"},
       }) {
    EXPECT_EQ(vw::test::runCommand(asNobody + command), "403") << name;
  }
  EXPECT_EQ(snapshot(), before);
  // The same client as the helper's own user gets through.
  EXPECT_EQ(vw::test::runCommand(curl + base + "/status 2>/dev/null"), "200");
  const std::string log = daemon_.log();
  EXPECT_NE(log.find("refused a connection from uid 65534, another user"), std::string::npos) << log;
}

TEST_F(HelperdHardeningTest, RefusalsOfAnotherUserAreLoggedAtAThrottledRate) {
  const std::string nobody =
      "setpriv --reuid=65534 --regid=65534 --clear-groups curl -q -s -o /dev/null "
      "--max-time 5 http://" +
      host() + "/status";
  std::string many;
  for (int i = 0; i < 30; ++i) many += nobody + ";";
  vw::test::runCommand(many);
  const std::string log = daemon_.log();
  size_t lines = 0;
  for (size_t at = log.find("another user"); at != std::string::npos; at = log.find("another user", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5u) << log;
}

// 512 connections that never send anything fill every slot; the
// application's probe must still be answered.
TEST_F(HelperdHardeningTest, FullSlotsCloseTheOldestIdleConnectionNotTheNewOne) {
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 512; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(daemon_.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // One round trip on the newest makes sure the helper has taken in all of them.
  ASSERT_EQ(idle.back()->send(rawRequest("GET", "/status", {{"Host", host()}})).status, 200);
  EXPECT_EQ(get(daemon_.port(), "/status").status, 200);
  // The probe took the slot of the connection that waited longest.
  EXPECT_TRUE(idle[0]->closedByPeer(std::chrono::seconds(2)));
  EXPECT_FALSE(idle[1]->closedByPeer(std::chrono::milliseconds(100)));
  EXPECT_EQ(idle.back()->send(rawRequest("GET", "/status", {{"Host", host()}})).status, 200);
}

// Another user opening many connections at once gets a few refusals; the
// rest are closed unanswered, and the helper's own user is served meanwhile.
TEST_F(HelperdHardeningTest, AnotherUserHoldsNoMoreThanItsShareOfRefusals) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(100);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(daemon_.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    for (int i = 0; i < 30; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(101);
      fds.push_back(fd);
    }
    (void)::write(ready[1], "x", 1);
    int refusals = 0;
    for (const int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char buf[64] = {};
      if (::poll(&p, 1, 3000) == 1 && ::read(fd, buf, sizeof buf - 1) > 0 &&
          std::string(buf).rfind("HTTP/1.1 403", 0) == 0) {
        ++refusals;
      }
    }
    ::_exit(refusals);
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(get(daemon_.port(), "/status").status, 200);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_GE(WEXITSTATUS(status), 1);
  EXPECT_LE(WEXITSTATUS(status), 8);
}

}  // namespace
}  // namespace vw::helperd::test
