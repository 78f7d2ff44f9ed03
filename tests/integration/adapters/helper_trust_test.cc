// Only this user's own sockets are taken for the helper: the kernel's answer
// to "who listens on 127.0.0.1:port", the HTTP client's check before a
// helper request, the application's control-port scan and the extension's
// control relay, each facing a listener of another uid. Runs isolated (it
// binds the control ports) and as root (it listens as another uid).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/helper_requests.h"
#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "linux/http/curl_http_client.h"
#include "linux/net/socket_owner.h"
#include "linux/runtime/glib_executor.h"
#include "linux/runtime/system_clock.h"
#include "loopback_server.h"

namespace vw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LoopbackServer;

// The uid that the foreign listeners and servers are created under; reported owners are compared
// against it.
constexpr int kOtherUid = 65534;

class HelperTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // setfsuid to another uid needs root, so without it the whole suite is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another uid";
  }
};

// A listening socket on `address`:`port`, owned by `owner` (-1: this process).
class Listener {
 public:
  // An owner of -1 means the socket belongs to this process.
  Listener(int family, const char* address, std::uint16_t port, int owner, bool v6only = false) {
    // The socket's owner is the filesystem uid at creation, so it is switched only around
    // socket().
    if (owner >= 0) ::setfsuid(static_cast<uid_t>(owner));
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // It is switched straight back to the euid, so later calls in the process run as before.
    if (owner >= 0) ::setfsuid(::geteuid());
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(storage);
      in.sin_family = AF_INET;
      in.sin_port = htons(port);
      ::inet_pton(AF_INET, address, &in.sin_addr);
      length = sizeof in;
    } else {
      // IPV6_V6ONLY is set explicitly either way, so the system default never decides whether [::]
      // also accepts IPv4.
      int only = v6only ? 1 : 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &in6.sin6_addr);
      length = sizeof in6;
    }
    // ok_ is false if bind or listen fails. The caller reads errno from that failed call in its
    // message.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(fd_, 4) == 0;
  }
  // Closing frees the port when the unique_ptr is released at the end of each loop pass.
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(HelperTrustTest, TheKernelNamesWhoListensForLoopbackConnections) {
  using Kind = net::PortOwner::Kind;
  struct Case {
    const char* name;
    int family;  // 0: nothing listens
    const char* address;
    bool v6only;
    int owner;
    Kind expected;
  };
  const Case cases[] = {
      {"this user on 127.0.0.1", AF_INET, "127.0.0.1", false, -1, Kind::ThisUser},
      {"another user on 127.0.0.1", AF_INET, "127.0.0.1", false, kOtherUid, Kind::AnotherUser},
      {"another user on 0.0.0.0", AF_INET, "0.0.0.0", false, kOtherUid, Kind::AnotherUser},
      {"another user on [::]", AF_INET6, "::", false, kOtherUid, Kind::AnotherUser},
      {"another user on [::ffff:127.0.0.1]", AF_INET6, "::ffff:127.0.0.1", false, kOtherUid,
       Kind::AnotherUser},
      // Neither takes a connection to 127.0.0.1.
      {"another user on [::], IPv6 only", AF_INET6, "::", true, kOtherUid, Kind::Nobody},
      {"another user on 127.0.0.2", AF_INET, "127.0.0.2", false, kOtherUid, Kind::Nobody},
      {"nothing", 0, "", false, -1, Kind::Nobody},
  };
  // Each case gets its own port, starting at 18101, so a socket from an earlier case cannot answer
  // for a later one.
  std::uint16_t port = 18100;
  for (const auto& c : cases) {
    ++port;
    std::unique_ptr<Listener> listener;
    if (c.family != 0) {
      listener = std::make_unique<Listener>(c.family, c.address, port, c.owner, c.v6only);
      ASSERT_TRUE(listener->ok()) << c.name << ": " << std::strerror(errno);
    }
    const auto owner = net::loopbackPortOwner(port);
    EXPECT_EQ(owner.kind, c.expected) << c.name << " " << owner.error;
    if (c.expected == Kind::AnotherUser) {
      // The owner's uid is only meaningful, and only checked, for AnotherUser.
      EXPECT_EQ(owner.uid, static_cast<uid_t>(kOtherUid)) << c.name;
    }
  }
}

class TrustOverHttpTest : public HelperTrustTest {
 protected:
  // The platform is wired to these members before any VeldwayRelocate or VeldwayHelper is built
  // from it.
  TrustOverHttpTest() {
    platform_.executor = &executor_;
    platform_.clock = &clock_;
    platform_.http = http_.get();
  }
  // The client is reset first, while the executor it posts completions to still exists.
  ~TrustOverHttpTest() override { http_.reset(); }

  // The callback writes out before signalling, and out is read only after the wait, which allows
  // up to 20 s.
  HttpResponse fetch(HttpRequest request) {
    auto done = executor_.createSemaphore();
    HttpResponse out;
    http_->send(std::move(request), [&](HttpResponse r) {
      out = std::move(r);
      done->signal();
    });
    EXPECT_TRUE(done->waitFor(20s));
    return out;
  }

  GlibExecutor executor_;
  SystemClock clock_;
  std::unique_ptr<CurlHttpClient> http_ = std::make_unique<CurlHttpClient>(executor_);
  Platform platform_;
};

// The two status bodies differ in pid and version, so a test can tell which server answered.
constexpr const char* kStranger = R"({"app":"veldway","helperVersion":"6.6.6","launchAgent":true,"pid":666})";
constexpr const char* kHelper = R"({"app":"veldway","helperVersion":"2.0.0","launchAgent":false,"pid":321})";

// A request to the helper goes out only to this user's listener; the same
// request without that demand shows what the stranger would have told.
TEST_F(TrustOverHttpTest, HelperRequestsSendNothingToAnotherUsersPort) {
  // Port 0 picks a free port; the stranger's socket belongs to kOtherUid.
  LoopbackServer stranger(200, kStranger, 0, {}, kOtherUid);
  LoopbackServer own(200, kHelper);

  // helperGet demands this user's port by default. A refusal has status 0, no body, and the exact
  // heldByAnotherUser text, and the stranger records no request.
  const HttpResponse refused = fetch(helperGet(stranger.port(), "/status", 5s));
  EXPECT_EQ(refused.statusCode, 0);
  EXPECT_FALSE(refused.body.has_value());
  EXPECT_EQ(refused.error, net::heldByAnotherUser(static_cast<std::uint16_t>(stranger.port()), kOtherUid));
  EXPECT_TRUE(stranger.requests().empty()) << "the request reached another user";

  HttpRequest plain = helperGet(stranger.port(), "/status", 5s);
  // With the ownership demand turned off, the same request reaches the stranger, so the refusal
  // above came from that check alone.
  plain.onlyThisUsersPort = false;
  EXPECT_EQ(fetch(plain).body.value_or(""), kStranger);

  const HttpResponse served = fetch(helperPost(own.port(), "/up", json::object(), 5s));
  EXPECT_EQ(served.statusCode, 200) << served.error;
  EXPECT_EQ(own.requests().size(), 1u);
}

// The application's search: another user on 8770 answering as the helper
// counts as no helper, and the search goes on to this user's on 8771.
TEST_F(TrustOverHttpTest, TheApplicationsSearchSkipsAnotherUsersHelper) {
  // Fixed ports are used because the application's search only tries its control ports.
  LoopbackServer stranger(200, kStranger, 8770, {}, kOtherUid);
  LoopbackServer own(200, kHelper, 8771);
  VeldwayRelocate relocate{platform_};
  VeldwayHelper helper{platform_, relocate};
  auto done = executor_.createSemaphore();
  bool found = false;
  helper.probePorts(VeldwayHelper::controlPorts(), 0, [&](bool f) {
    found = f;
    done->signal();
  });
  ASSERT_TRUE(done->waitFor(30s));
  EXPECT_TRUE(found);
  // lastHelper is filled from this user's reply, so its pid and version match kHelper.
  EXPECT_EQ(helper.lastHelper().pid, 321);
  EXPECT_EQ(helper.lastHelper().version, "2.0.0");
  EXPECT_TRUE(stranger.requests().empty());
}

// ---------------------------------------------------------------------------
// The built control relay, as a browser runs it.

fs::path relayPath() {
  // VW_BUNDLE_DIR, when set, overrides the bundle folder fixed at build time.
  const char* bundle = std::getenv("VW_BUNDLE_DIR");
  return fs::path(bundle ? bundle : VW_TEST_BUNDLE_DIR) /
         "Contents/PlugIns/Veldway Extension.appex/Contents" / "MacOS/Veldway Control";
}

// Each message is a 4-byte length in host byte order followed by the JSON text.
std::string frame(const json& message) {
  const std::string body = message.dump();
  auto length = static_cast<std::uint32_t>(body.size());
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  return bytes + body;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct RelayRun {
  std::vector<json> replies;
  std::string err;
};

// Feeds the messages to one relay and collects its replies and its
// standard error; `timeout` ends a relay that hangs.
RelayRun runRelay(const std::vector<json>& messages) {
  // The folder is named after the pid, so concurrent test processes do not share files.
  const fs::path dir = fs::temp_directory_path() / ("vw-relay-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream in(dir / "in", std::ios::binary);
    for (const auto& m : messages) in << frame(m);
  }
  // Paths are quoted for the shell because the relay's name contains a space. A relay killed by
  // timeout exits non-zero, which fails the check below.
  const std::string command = "timeout 60 '" + relayPath().string() + "' < '" + (dir / "in").string() +
                              "' > '" + (dir / "out").string() + "' 2> '" + (dir / "err").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  RelayRun run;
  const std::string out = readAll(dir / "out");
  run.err = readAll(dir / "err");
  // Replies are read back as length prefixes plus bodies until fewer than 4 bytes remain.
  for (std::size_t pos = 0; out.size() - pos >= 4;) {
    std::uint32_t length = 0;
    std::memcpy(&length, out.data() + pos, 4);
    pos += 4;
    // Parsing without exceptions turns a malformed reply into a discarded value instead of
    // throwing.
    run.replies.push_back(json::parse(out.substr(pos, length), nullptr, false));
    pos += length;
  }
  fs::remove_all(dir);
  return run;
}

// The relay takes this user's helper on 8771 for the helper, not the
// stranger on 8770; and it passes the engine's port on, and fetches the
// PAC from it, only while this user's socket listens there.
TEST_F(HelperTrustTest, TheRelayPassesOnOnlyThisUsersHelperAndEngine) {
  struct Case {
    const char* name;
    int engineOwner;
    bool engineTrusted;
  };
  for (const Case& c :
       {Case{"this user's engine", -1, true}, Case{"another user's engine", kOtherUid, false}}) {
    SCOPED_TRACE(c.name);
    // The engine serves a PAC script and is owned by this process (-1) or by kOtherUid.
    LoopbackServer engine(200, "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:1\"; }", 0, {},
                          c.engineOwner);
    LoopbackServer stranger(200, kStranger, 8770, {}, kOtherUid);
    // This user's helper on 8771 reports the engine's port as proxyPort.
    LoopbackServer own(200,
                       json{{"app", "veldway"},
                            {"pid", 321},
                            {"running", true},
                            {"proxyPort", engine.port()},
                            {"problems", json::array()}}
                           .dump(),
                       8771);
    // Two framed messages go to one relay run: the status first, then the PAC.
    const RelayRun run = runRelay({{{"id", 1}, {"method", "GET"}, {"path", "/status"}},
                                   {{"id", 2}, {"method", "GET"}, {"path", "/proxy.pac"}}});
    ASSERT_EQ(run.replies.size(), 2u) << run.err;
    const json& status = run.replies[0];
    ASSERT_EQ(status.value("status", 0), 200) << status.dump();
    EXPECT_EQ(status["body"]["pid"], 321);
    EXPECT_TRUE(stranger.requests().empty());
    const json& pac = run.replies[1];
    const std::string held = net::heldByAnotherUser(static_cast<std::uint16_t>(engine.port()), kOtherUid);
    // A trusted engine's port is passed on and its PAC fetched. Otherwise the relay nulls
    // proxyPort, sets running to false, flags needsAttention, names the engine in problems, and
    // answers the PAC with status 0 without contacting the engine.
    if (c.engineTrusted) {
      EXPECT_EQ(status["body"]["proxyPort"], engine.port());
      EXPECT_EQ(status["body"]["running"], true);
      EXPECT_EQ(pac.value("status", 0), 200) << pac.dump();
      EXPECT_NE(pac.value("text", "").find("FindProxyForURL"), std::string::npos);
    } else {
      EXPECT_TRUE(status["body"]["proxyPort"].is_null()) << status.dump();
      EXPECT_EQ(status["body"]["running"], false);
      EXPECT_EQ(status["body"]["needsAttention"], true);
      EXPECT_EQ(status["body"]["problems"], json::array({"the engine's " + held})) << status.dump();
      EXPECT_EQ(pac.value("status", -1), 0) << pac.dump();
      EXPECT_NE(pac.value("error", "").find(held), std::string::npos) << pac.dump();
      EXPECT_TRUE(engine.requests().empty()) << "the PAC was asked of another user";
    }
  }
}

// The extension asks for the status every two seconds; with the helper
// down, that is one line under the relay's own name, not one per question.
TEST_F(HelperTrustTest, TheRelayLogsAHelperThatIsDownOnceUnderItsOwnName) {
  std::vector<json> messages;
  // Thirty status questions are sent while no helper listens.
  for (int i = 0; i < 30; ++i) messages.push_back({{"id", i}, {"method", "GET"}, {"path", "/status"}});
  const RelayRun run = runRelay(messages);
  ASSERT_EQ(run.replies.size(), 30u);
  for (const auto& reply : run.replies)
    EXPECT_EQ(reply.value("error", ""), "The Veldway helper is not running.");
  std::istringstream lines(run.err);
  std::vector<std::string> logged;
  for (std::string line; std::getline(lines, line);) logged.push_back(line);
  // All thirty failures must produce a single line on standard error.
  ASSERT_EQ(logged.size(), 1u) << run.err;
  // That line must start with the relay's own name followed by "[".
  EXPECT_EQ(logged[0].rfind("Veldway Control[", 0), 0u) << logged[0];
  EXPECT_NE(logged[0].find("The Veldway helper is not running."), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace vw
