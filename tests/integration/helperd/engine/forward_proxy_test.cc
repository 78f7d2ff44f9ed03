// The forward proxy in this process, under routing and a destination policy
// of the test's own, for what the helper cannot be made to do on cue; real
// sockets, a real origin.

#include "helperd/engine/forward_proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "echo_origin.h"
#include "helperd/base/log.h"
#include "http_exchange.h"

namespace vw::helperd::test {
namespace {

using nlohmann::json;

// Everything goes directly, under a policy the test can replace.
class DirectHooks final : public ProxyHooks {
 public:
  RouteDecision route(std::string_view) override { return {}; }
  std::shared_ptr<const DestinationPolicy> policy() override { return policy_; }
  std::string pacScript(std::uint16_t) override { return {}; }
  void pacServed(std::uint16_t) override {}
  void started(const RouteDecision&, std::uint16_t) override {}
  void connected(const RouteDecision&) override {}
  void failed(const RouteDecision&, const std::string&, bool) override {}
  void carried(const std::string&, std::uint64_t, std::uint64_t) override {}
  bool isSelfCheck(std::string_view) override { return false; }
  std::uint16_t controlPort() override { return 0; }

  std::shared_ptr<const DestinationPolicy> policy_ = std::make_shared<DestinationPolicy>();
};

class QuietLog final : public Log {
 public:
  void line(std::string_view) override {}
};

// The proxy on an event thread of its own, as in the helper.
class InProcessProxy {
 public:
  InProcessProxy() : proxy_(io_, log_, ForwardProxy::Limits{}, hooks_) {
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
  std::shared_ptr<DirectHooks> hooks_ = std::make_shared<DirectHooks>();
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

}  // namespace
}  // namespace vw::helperd::test
