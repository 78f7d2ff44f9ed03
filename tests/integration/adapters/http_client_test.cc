// The libcurl client against real sockets on 127.0.0.1.

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "linux/http/curl_http_client.h"
#include "linux/runtime/glib_executor.h"
#include "loopback_server.h"

namespace vw {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;

std::string url(int port, const std::string& path = "/status") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// What one completion saw.
struct Outcome {
  HttpResponse response;
  bool onMainThread = true;
  bool onCallingThread = true;
  std::chrono::steady_clock::duration elapsed{};
};

class CurlHttpClientTest : public ::testing::Test {
 protected:
  // Sends `request` and waits for its completion (the main loop is not run:
  // completions must not need it).
  Outcome send(HttpRequest request) {
    Outcome outcome;
    auto done = executor_->createSemaphore();
    const auto caller = std::this_thread::get_id();
    const auto start = std::chrono::steady_clock::now();
    client_->send(std::move(request), [&](HttpResponse response) {
      outcome.response = std::move(response);
      outcome.onMainThread = executor_->onMainThread();
      outcome.onCallingThread = std::this_thread::get_id() == caller;
      outcome.elapsed = std::chrono::steady_clock::now() - start;
      done->signal();
    });
    EXPECT_TRUE(done->waitFor(30s)) << "no completion";
    EXPECT_FALSE(outcome.onMainThread);
    EXPECT_FALSE(outcome.onCallingThread);
    return outcome;
  }

  HttpRequest get(int port, double timeoutSeconds = 0.6) {
    HttpRequest r;
    r.url = url(port);
    r.timeout = seconds(timeoutSeconds);
    return r;
  }

  std::unique_ptr<GlibExecutor> executor_ = std::make_unique<GlibExecutor>();
  std::unique_ptr<CurlHttpClient> client_ = std::make_unique<CurlHttpClient>(*executor_);

  void TearDown() override {
    client_.reset();  // before the executor it posts to
    executor_.reset();
  }
};

TEST_F(CurlHttpClientTest, RefusedPortCompletesAtOnceWithAnErrorAndNoBody) {
  test::RefusedPort refused;
  const Outcome o = send(get(refused.port()));
  EXPECT_EQ(o.response.statusCode, 0);
  EXPECT_FALSE(o.response.body.has_value());
  EXPECT_FALSE(o.response.error.empty());
  EXPECT_LT(o.elapsed, 3s);
}

TEST_F(CurlHttpClientTest, PortThatNeverAnswersEndsAtTheRequestTimeout) {
  test::SilentListener silent;
  const Outcome o = send(get(silent.port(), 0.6));
  EXPECT_EQ(o.response.statusCode, 0);
  EXPECT_FALSE(o.response.body.has_value());
  EXPECT_FALSE(o.response.error.empty());
  EXPECT_GE(o.elapsed, 550ms);
  EXPECT_LT(o.elapsed, 3s) << "the 0.6 s time-out was not applied";
}

TEST_F(CurlHttpClientTest, ErrorStatusStillDeliversItsBody) {
  const std::string record = R"({"app":"veldway","helperVersion":"1.0.0"})";
  LoopbackServer server(500, record);
  const Outcome o = send(get(server.port()));
  EXPECT_EQ(o.response.statusCode, 500);
  ASSERT_TRUE(o.response.body.has_value());
  EXPECT_EQ(*o.response.body, record);
  EXPECT_EQ(o.response.error, "");
}

TEST_F(CurlHttpClientTest, EmptyReplyBodyIsPresentButEmpty) {
  LoopbackServer server(200, "");
  const Outcome o = send(get(server.port()));
  EXPECT_EQ(o.response.statusCode, 200);
  ASSERT_TRUE(o.response.body.has_value());
  EXPECT_EQ(*o.response.body, "");
}

TEST_F(CurlHttpClientTest, PostSendsItsJsonBodyAndHeaders) {
  LoopbackServer server(200, "{}");
  HttpRequest request = get(server.port(), 2.5);
  request.method = "POST";
  request.url = url(server.port(), "/pending-seeds");
  request.headers = {{"Content-Type", "application/json"}};
  // Larger than curl's threshold for waiting on "100 Continue".
  const std::string body = R"({"seeds":[")" + std::string(3000, 'a') + R"("],"intent":"50% off"})";
  request.body = body;
  const Outcome o = send(request);
  EXPECT_EQ(o.response.statusCode, 200);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/pending-seeds");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].headers.count("expect"), 0u) << "the body would wait for a 100 Continue";
}

TEST_F(CurlHttpClientTest, HeaderWithALineBreakIsRefusedWithoutSendingAnything) {
  LoopbackServer server(200, "{}");
  HttpRequest request = get(server.port());
  request.headers = {{"X-Note", "a\r\nX-Injected: yes"}};
  const Outcome o = send(request);
  EXPECT_FALSE(o.response.error.empty());
  EXPECT_FALSE(o.response.body.has_value());
  EXPECT_TRUE(server.requests().empty());
}

// A process holding a control port must not be able to send the request
// anywhere else: a redirect is an ordinary reply, read like any other.
class RedirectTest : public CurlHttpClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(RedirectTest, IsReadAsTheReplyAndNeverFollowed) {
  LoopbackServer elsewhere(200, R"({"app":"veldway","helperVersion":"9.9.9"})");
  const std::string record = R"({"app":"veldway","helperVersion":"1.0.0"})";
  LoopbackServer redirecting(GetParam(), record, 0, {"Location: " + url(elsewhere.port(), "/status")});

  for (const char* method : {"GET", "POST"}) {
    HttpRequest request = get(redirecting.port());
    request.method = method;
    if (request.method == "POST") request.body = "{}";
    const Outcome o = send(request);
    EXPECT_EQ(o.response.error, "") << method;
    EXPECT_EQ(o.response.statusCode, GetParam()) << method;
    EXPECT_EQ(o.response.body.value_or("<none>"), record) << method;
  }
  EXPECT_EQ(redirecting.requests().size(), 2u);
  EXPECT_TRUE(elsewhere.requests().empty()) << "the redirect was followed";
}

INSTANTIATE_TEST_SUITE_P(Statuses, RedirectTest, ::testing::Values(301, 302, 303, 307, 308));

// Reply bodies are capped at 1 MiB, whether the length is announced up front
// or only known as the chunks arrive; a longer one is a failed request, so
// the port reads as a miss.
struct BodySizeCase {
  const char* name;
  size_t size;
  bool chunked;
  bool accepted;
};
void PrintTo(const BodySizeCase& c, std::ostream* os) { *os << c.name; }

class BodySizeTest : public CurlHttpClientTest, public ::testing::WithParamInterface<BodySizeCase> {};

TEST_P(BodySizeTest, LongerThanTheCapFails) {
  const BodySizeCase& c = GetParam();
  std::vector<std::string> headers;
  if (c.chunked) headers.push_back("Transfer-Encoding: chunked");
  // A status record padded to the size, so only its length can make it a miss.
  std::string body = R"({"app":"veldway","pad":")";
  body += std::string(c.size - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), c.size);
  LoopbackServer server(200, body, 0, headers);
  const Outcome o = send(get(server.port(), 10));
  if (c.accepted) {
    EXPECT_EQ(o.response.error, "");
    EXPECT_EQ(o.response.body.value_or("").size(), c.size);
  } else {
    EXPECT_NE(o.response.error, "");
    EXPECT_FALSE(o.response.body.has_value());
  }
  // The connection is not left in a state that spoils the next request.
  LoopbackServer small(200, "{}");
  EXPECT_EQ(send(get(small.port())).response.body.value_or(""), "{}");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BodySizeTest,
    ::testing::Values(BodySizeCase{"ExactlyTheCap", kMaxHttpReplyBody, false, true},
                      BodySizeCase{"OneByteOver", kMaxHttpReplyBody + 1, false, false},
                      BodySizeCase{"ChunkedExactlyTheCap", kMaxHttpReplyBody, true, true},
                      BodySizeCase{"ChunkedOneByteOver", kMaxHttpReplyBody + 1, true, false},
                      BodySizeCase{"ChunkedFarOver", 8 * kMaxHttpReplyBody, true, false}),
    [](const auto& info) { return info.param.name; });

// Connections are kept for reuse; when the daemon restarts on the same port,
// the pooled connection is dead and the next request must still succeed.
TEST_F(CurlHttpClientTest, KeptAliveConnectionSurvivesADaemonRestart) {
  auto first = std::make_unique<LoopbackServer>(200, R"({"n":1})");
  const int port = first->port();
  EXPECT_EQ(send(get(port)).response.body.value_or(""), R"({"n":1})");
  EXPECT_EQ(send(get(port)).response.body.value_or(""), R"({"n":1})");
  EXPECT_EQ(first->connectionsAccepted(), 1) << "the connection was not reused";

  first.reset();
  LoopbackServer second(200, R"({"n":2})", port);
  const Outcome o = send(get(port));
  EXPECT_EQ(o.response.error, "");
  EXPECT_EQ(o.response.body.value_or(""), R"({"n":2})");
}

TEST_F(CurlHttpClientTest, ManyRequestsAtOnceEachCompleteExactlyOnce) {
  LoopbackServer server(200, "{}");
  test::RefusedPort refused;
  constexpr int kRequests = 24;
  std::atomic<int> completions{0};
  auto done = executor_->createSemaphore();
  for (int i = 0; i < kRequests; ++i) {
    client_->send(get(i % 2 ? server.port() : refused.port()), [&](HttpResponse) {
      ++completions;
      done->signal();
    });
  }
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(done->waitFor(30s));
  EXPECT_FALSE(done->waitFor(50ms)) << "a completion ran twice";
  EXPECT_EQ(completions, kRequests);
}

std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A completion given to sendCompletingOnClientThread runs on the I/O thread
// itself, exactly once, and may chain the next request from there.
TEST_F(CurlHttpClientTest, ClientThreadCompletionsRunOnTheIoThreadAndMayChain) {
  test::RefusedPort refused;
  LoopbackServer server(200, R"({"app":"veldway"})");
  struct Seen {
    std::string thread;
    HttpResponse response;
  };
  std::vector<Seen> seen;  // written only from the I/O thread, read after `done`
  auto done = executor_->createSemaphore();
  const auto caller = std::this_thread::get_id();
  client_->sendCompletingOnClientThread(get(refused.port()), [&](HttpResponse first) {
    EXPECT_NE(std::this_thread::get_id(), caller);
    seen.push_back({threadName(), std::move(first)});
    client_->sendCompletingOnClientThread(get(server.port()), [&](HttpResponse second) {
      seen.push_back({threadName(), std::move(second)});
      done->signal();
    });
  });
  ASSERT_TRUE(done->waitFor(30s));
  EXPECT_FALSE(done->waitFor(50ms)) << "a completion ran twice";
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].thread, "vw-http");
  EXPECT_FALSE(seen[0].response.body.has_value());
  EXPECT_EQ(seen[1].thread, "vw-http");
  EXPECT_EQ(seen[1].response.body.value_or(""), R"({"app":"veldway"})");
}

// Either kind of completion: at shut-down it is posted to the queue, not run
// on the I/O thread that is going away.
TEST(CurlHttpClientLifetimeTest, RequestsInFlightAtShutdownCompleteWithAnError) {
  GlibExecutor executor;
  test::SilentListener silent;
  std::optional<HttpResponse> seen[2];
  std::string threads[2];
  auto done = executor.createSemaphore();
  {
    CurlHttpClient client(executor);
    HttpRequest request;
    request.url = url(silent.port());
    request.timeout = 60s;
    auto record = [&](int i) {
      return [&, i](HttpResponse r) {
        seen[i] = std::move(r);
        threads[i] = threadName();
        done->signal();
      };
    };
    client.send(request, record(0));
    client.sendCompletingOnClientThread(request, record(1));
  }
  ASSERT_TRUE(done->waitFor(10s));
  ASSERT_TRUE(done->waitFor(10s));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(seen[i].has_value());
    EXPECT_FALSE(seen[i]->error.empty());
    EXPECT_FALSE(seen[i]->body.has_value());
    EXPECT_EQ(threads[i].rfind("vw-pool-", 0), 0u) << threads[i];
  }
}

// A user's proxy settings must never divert requests to the helper.
TEST(CurlHttpClientProxyTest, ProxyEnvironmentIsIgnored) {
  test::RefusedPort deadProxy;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(deadProxy.port());
  // Set before any thread of this test exists.
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  ::setenv("ALL_PROXY", proxy.c_str(), 1);
  std::optional<HttpResponse> seen;
  {
    LoopbackServer server(200, R"({"app":"veldway"})");
    GlibExecutor executor;
    CurlHttpClient client(executor);
    auto done = executor.createSemaphore();
    HttpRequest request;
    request.url = url(server.port());
    request.timeout = 2s;
    client.send(request, [&](HttpResponse r) {
      seen = std::move(r);
      done->signal();
    });
    EXPECT_TRUE(done->waitFor(10s));
  }
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->error, "");
  EXPECT_EQ(seen->body.value_or(""), R"({"app":"veldway"})");
}

}  // namespace
}  // namespace vw
