// The control-port probe over the real HTTP client and real loopback
// sockets: order and judgement of replies, and where its result arrives.
// Runs isolated, since it uses the control ports themselves.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "linux/http/curl_http_client.h"
#include "linux/runtime/glib_executor.h"
#include "linux/runtime/system_clock.h"
#include "loopback_server.h"

namespace vw {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;

// The reply the probe must accept as a helper. Its version, launchAgent and pid are compared with
// lastHelper() at the end.
constexpr const char* kHelper = R"({"app":"veldway","helperVersion":"2.0.0","launchAgent":true,"pid":321})";

// Thread names hold at most 15 characters plus the terminating NUL.
std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What a port answers; `elsewhere` is the port of a helper outside the range.
struct PortSetup {
  int port;
  // `make` gets both its own port and elsewhere's, so a case can point a redirect at elsewhere.
  std::function<std::unique_ptr<LoopbackServer>(int port, int elsewhere)> make;
};

std::unique_ptr<LoopbackServer> answering(int port, const std::string& body) {
  return std::make_unique<LoopbackServer>(200, body, port);
}

struct ProbeCase {
  const char* name;
  std::vector<PortSetup> ports;
  bool found;
  int lastAsked;  // the highest control port that must have been asked
};
// Makes gtest show a case by its name in failure messages.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeLoopbackTest : public ::testing::TestWithParam<ProbeCase> {
 protected:
  // The fields are set in the body, after relocate_ and helper_ have already been constructed with
  // platform_.
  ProbeLoopbackTest() {
    platform_.executor = &executor_;
    platform_.clock = &clock_;
    platform_.http = http_.get();
  }
  // Destroys the HTTP client before helper_ and relocate_, which would otherwise outlive it under
  // reverse member order.
  ~ProbeLoopbackTest() override { http_.reset(); }

  GlibExecutor executor_;
  SystemClock clock_;
  // Declared after executor_, so the executor exists before the client is built with it.
  std::unique_ptr<CurlHttpClient> http_ = std::make_unique<CurlHttpClient>(executor_);
  Platform platform_;
  VeldwayRelocate relocate_{platform_};
  VeldwayHelper helper_{platform_, relocate_};
};

// The probe asks the ports in order up to the first helper, and delivers its
// result once, on a background queue thread where the caller may block (the
// recovery ladder runs tools synchronously there) — not on the HTTP client's
// own thread, which a blocking completion would stall.
TEST_P(ProbeLoopbackTest, FindsTheFirstHelperAndReportsOnABackgroundQueue) {
  const ProbeCase& c = GetParam();
  // Takes a free port outside the control range. It is the redirect target and the server the
  // completion pings.
  LoopbackServer elsewhere(200, kHelper);
  std::vector<std::pair<int, std::unique_ptr<LoopbackServer>>> servers;
  // Every listed port gets its server before the probe starts, and any unlisted port has nothing
  // listening.
  for (const auto& p : c.ports) servers.emplace_back(p.port, p.make(p.port, elsewhere.port()));

  struct Result {
    bool found = false;
    std::string thread;
    bool couldBlock = false;
  };
  std::vector<Result> results;
  auto done = executor_.createSemaphore();
  // The completion sends a real request and blocks up to 10 s for its answer. On the HTTP client's
  // own thread that answer could not arrive while blocked, so couldBlock would come out false.
  helper_.probePorts(VeldwayHelper::controlPorts(), 0, [&](bool found) {
    Result r{found, threadName(), false};
    std::shared_ptr<Semaphore> reply = executor_.createSemaphore();
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/ping";
    request.timeout = 5s;
    http_->send(request, [reply](HttpResponse) { reply->signal(); });
    r.couldBlock = reply->waitFor(10s);
    results.push_back(r);
    done->signal();
  });
  ASSERT_TRUE(done->waitFor(60s));
  // A second signal would let this short wait succeed, so it must time out.
  EXPECT_FALSE(done->waitFor(100ms)) << "the completion ran twice";
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].found, c.found);
  // rfind at position 0 returning 0 means the name begins with "vw-pool-".
  EXPECT_EQ(results[0].thread.rfind("vw-pool-", 0), 0u) << results[0].thread;
  EXPECT_TRUE(results[0].couldBlock);

  for (const auto& [port, server] : servers) {
    // Servers up to lastAsked must have had exactly one request and later ones none. With a helper
    // on 8770, 8770 gets one and 8771 gets zero.
    const size_t expected = port <= c.lastAsked ? 1 : 0;
    EXPECT_EQ(server->requests().size(), expected) << "port " << port;
  }
  // The completion only asks for /ping. A request for /status here would mean 8771's redirect was
  // followed.
  for (const auto& r : elsewhere.requests()) EXPECT_EQ(r.target, "/ping") << "a redirect was followed";
  if (c.found) {
    const auto record = helper_.lastHelper();
    EXPECT_EQ(record.version, "2.0.0");
    EXPECT_TRUE(record.isAgent);
    EXPECT_EQ(record.pid, 321);
  }
}

// The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeLoopbackTest,
    ::testing::Values(ProbeCase{"NothingListens", {}, false, 8789},
                      ProbeCase{"HelperOnTheFirstPortEndsTheProbe",
                                {{8770, [](int p, int) { return answering(p, kHelper); }},
                                 {8771, [](int p, int) { return answering(p, kHelper); }}},
                                true,
                                8770},
                      ProbeCase{"StrangersAreSkippedUntilTheHelperOnTheLastPort",
                                {{8770, [](int p, int) { return answering(p, R"({"app":"other"})"); }},
                                 {8771,
                                  [](int p, int elsewhere) {
                                    // A 302 pointing at elsewhere, which answers as a helper.
                                    // Since the probe must go on to 8789, following it is wrong.
                                    return std::make_unique<LoopbackServer>(
                                        302, "", p,
                                        std::vector<std::string>{"Location: http://127.0.0.1:" +
                                                                 std::to_string(elsewhere) + "/status"});
                                  }},
                                 {8772,
                                  [](int p, int) {
                                    // Claims to be veldway, but the body is larger than
                                    // kMaxHttpReplyBody and is sent chunked with no length up
                                    // front. The probe still has to pass it over and continue.
                                    std::string big = R"({"app":"veldway","pad":")" +
                                                      std::string(kMaxHttpReplyBody, 'x') + "\"}";
                                    return std::make_unique<LoopbackServer>(
                                        200, big, p, std::vector<std::string>{"Transfer-Encoding: chunked"});
                                  }},
                                 {8780, [](int p, int) { return answering(p, "[]"); }},
                                 {8789, [](int p, int) { return answering(p, kHelper); }}},
                                true,
                                8789}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw
