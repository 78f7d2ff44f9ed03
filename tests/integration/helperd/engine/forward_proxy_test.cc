// The forward proxy in this process, under routing and a destination policy
// of the test's own, for what the helper cannot be made to do on cue; real
// sockets, a real origin.

#include "helperd/engine/forward_proxy.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "echo_origin.h"
#include "helperd/base/log.h"
#include "http_exchange.h"
#include "scripted_origin.h"
#include "support/e2e.h"

namespace vw::helperd::test {
namespace {

using nlohmann::json;

// Everything goes directly, under a policy the test can replace.
class DirectHooks final : public ProxyHooks {
 public:
  explicit DirectHooks(std::string site = {}) : site_(std::move(site)) {}
  // Every host counts as part of `site_`, when there is one.
  RouteDecision route(std::string_view) override {
    RouteDecision decision;
    decision.site = site_;
    return decision;
  }
  std::shared_ptr<const DestinationPolicy> policy() override { return policy_; }
  std::string pacScript(std::uint16_t) override { return {}; }
  void pacServed(std::uint16_t) override {}
  void started(const RouteDecision&, std::uint16_t) override {}
  void connected(const RouteDecision&) override {}
  void failed(const RouteDecision&, const std::string&, bool) override {}
  void carried(const std::string&, std::uint64_t, std::uint64_t received) override { received_ += received; }
  bool isSelfCheck(std::string_view) override { return false; }
  std::uint16_t controlPort() override { return 0; }

  std::shared_ptr<const DestinationPolicy> policy_ = std::make_shared<DestinationPolicy>();
  const std::string site_;
  std::atomic<std::uint64_t> received_{0};
};

class QuietLog final : public Log {
 public:
  void line(std::string_view) override {}
};

// The proxy on an event thread of its own, as in the helper.
class InProcessProxy {
 public:
  explicit InProcessProxy(std::string site = {})
      : hooks_(std::make_shared<DirectHooks>(std::move(site))),
        proxy_(io_, log_, ForwardProxy::Limits{}, hooks_) {
    std::string error;
    port_ = proxy_.listen(PortRange{18790, 18799}, 0, error).value_or(0);
    proxy_.start([](const std::string&) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~InProcessProxy() {
    onEventThread([this] { proxy_.stop(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Waits, up to 5 s, until the proxy holds `count` client connections.
  bool holds(std::size_t count) const {
    return vw::test::waitUntil([&] { return proxy_.connectionCount() == count; }, std::chrono::seconds(5));
  }
  // Body bytes counted for the site so far.
  std::uint64_t received() const { return hooks_->received_.load(); }
  // Returns once the event thread has run what it had queued (and what that
  // queued in turn): a session's start, a write's completion.
  void settle() {
    onEventThread([] {});
    onEventThread([] {});
  }
  // The deadlines as they stand at `now`.
  void checkDeadlines(std::chrono::steady_clock::time_point now) {
    onEventThread([this, now] { proxy_.checkDeadlines(now); });
  }
  // A new destination policy, as the engine makes one when its own ports change.
  void replacePolicy() {
    onEventThread([this] { hooks_->policy_ = std::make_shared<DestinationPolicy>(); });
  }

 private:
  void onEventThread(std::function<void()> task) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  QuietLog log_;
  std::shared_ptr<DirectHooks> hooks_;
  ForwardProxy proxy_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A connection towards an origin is only reused under the destination policy
// it was opened under: the one a kept-alive client holds as much as the idle
// ones the proxy keeps for any client.
TEST(HelperdForwardProxyTest, ConnectionsOpenedUnderAnotherDestinationPolicyAreNotReused) {
  EchoOrigin origin;
  InProcessProxy proxy;
  ASSERT_NE(proxy.port(), 0);
  const std::string authority = origin.authority();
  HttpConnection keptAlive(proxy.port());
  // The port the origin saw the request come from: which connection carried it.
  const auto onKeptAlive = [&](const std::string& path) {
    const HttpReply r =
        keptAlive.send(rawRequest("GET", "http://" + authority + path, {{"Host", authority}}));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.status == 200 ? json::parse(r.body)["peerPort"].get<int>() : -1;
  };
  const auto onceAndClose = [&](const std::string& path) {
    const HttpReply r = sendOnce(proxy.port(), rawRequest("GET", "http://" + authority + path,
                                                          {{"Host", authority}, {"Connection", "close"}}));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.status == 200 ? json::parse(r.body)["peerPort"].get<int>() : -1;
  };

  const int kept = onKeptAlive("/one");
  ASSERT_EQ(onKeptAlive("/two"), kept);
  const int pooled = onceAndClose("/three");
  ASSERT_NE(pooled, kept);
  ASSERT_EQ(onceAndClose("/four"), pooled);

  proxy.replacePolicy();
  const int fresh = onKeptAlive("/after");
  EXPECT_NE(fresh, kept);
  EXPECT_NE(fresh, pooled);
  const int freshToo = onceAndClose("/after-too");
  EXPECT_NE(freshToo, kept);
  EXPECT_NE(freshToo, pooled);
  // Under the new policy, reuse goes on as before.
  EXPECT_EQ(onKeptAlive("/again"), fresh);
}

// A time limit ends only the wait it guards, and minutes pass here at once:
// a client that never sends its header is closed once the header is
// overdue; a client whose request waits on a slow origin is not; an origin
// that never answers is a timeout, answered with 502 and not asked again.
TEST(HelperdForwardProxyTest, DeadlinesEndOnlyTheWaitTheyGuard) {
  using std::chrono::seconds;
  using Clock = std::chrono::steady_clock;
  std::promise<void> firstArrived, replyNow, secondArrived, testDone;
  std::shared_future<void> reply = replyNow.get_future().share();
  std::shared_future<void> done = testDone.get_future().share();
  ScriptedOrigin origin([&](ScriptedOrigin::Connection& c) {
    if (c.index != 0) return;  // a second connection would be the request sent again
    if (c.readRequest().empty()) return;
    firstArrived.set_value();
    reply.wait_for(seconds(10));
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
    if (c.readRequest().empty()) return;
    secondArrived.set_value();
    done.wait_for(seconds(10));  // and never answers
  });
  InProcessProxy proxy;
  ASSERT_NE(proxy.port(), 0);

  const auto silentFrom = Clock::now();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket silent(io);
  silent.connect({boost::asio::ip::address_v4::loopback(), proxy.port()});
  ASSERT_TRUE(proxy.holds(1));
  proxy.settle();
  // Its deadline lies 60 s after a moment between these two.
  const auto silentStarted = Clock::now();
  // Whether the proxy has closed it: on loopback its FIN is here by the
  // time the close returns.
  const auto closed = [&](int waitMs) {
    pollfd p{silent.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, waitMs) == 1;
  };
  proxy.checkDeadlines(silentFrom + seconds(59));
  EXPECT_FALSE(closed(0));
  proxy.checkDeadlines(silentStarted + seconds(61));
  EXPECT_TRUE(closed(5000));

  const std::string target = "http://" + origin.authority() + "/slow";
  const std::string request = rawRequest("GET", target, {{"Host", origin.authority()}});
  HttpConnection client(proxy.port());
  const auto firstFrom = Clock::now();
  auto first = std::async(std::launch::async, [&] { return client.send(request, false, seconds(10)); });
  ASSERT_EQ(firstArrived.get_future().wait_for(seconds(5)), std::future_status::ready);
  // Past the time a header may take, short of the time a reply may take.
  proxy.checkDeadlines(firstFrom + seconds(90));
  replyNow.set_value();
  const HttpReply late = first.get();
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "late");

  auto second = std::async(std::launch::async, [&] { return client.send(request, false, seconds(10)); });
  ASSERT_EQ(secondArrived.get_future().wait_for(seconds(5)), std::future_status::ready);
  proxy.settle();  // the proxy waits for the reply from here
  proxy.checkDeadlines(Clock::now() + seconds(121));
  const HttpReply timedOut = second.get();
  testDone.set_value();
  EXPECT_EQ(timedOut.status, 502);
  EXPECT_NE(timedOut.body.find("timeout"), std::string::npos) << timedOut.body;
  EXPECT_EQ(origin.connections(), 1);
}

// A reply the origin cuts short still counts, for its site, what reached
// the client before the end.
TEST(HelperdForwardProxyTest, AReplyCutShortCountsWhatItCarried) {
  constexpr std::size_t kSent = 200 * 1024;
  ScriptedOrigin origin([&](ScriptedOrigin::Connection& c) {
    if (c.readRequest().empty()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(kSent, 'x'));
  });  // and closes, 800 000 bytes short
  InProcessProxy proxy("cut.test");
  ASSERT_NE(proxy.port(), 0);

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  client.connect({boost::asio::ip::address_v4::loopback(), proxy.port()});
  boost::asio::write(client, boost::asio::buffer(rawRequest("GET", "http://" + origin.authority() + "/cut",
                                                            {{"Host", origin.authority()}})));
  std::string got;
  std::array<char, 16384> chunk{};
  boost::system::error_code ec;
  while (!ec) got.append(chunk.data(), client.read_some(boost::asio::buffer(chunk), ec));
  const std::size_t body = got.size() - (got.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, kSent);

  ASSERT_TRUE(proxy.holds(0));
  proxy.settle();
  EXPECT_EQ(proxy.received(), kSent);
}

}  // namespace
}  // namespace vw::helperd::test
