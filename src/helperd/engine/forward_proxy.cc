#include "helperd/engine/forward_proxy.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "helperd/engine/session/proxy_session.h"
#include "helperd/engine/upstream/idle_upstreams.h"

namespace vw::helperd {

namespace asio = boost::asio;
using asio::ip::tcp;
using proxy::ProxySession;

ForwardProxy::ForwardProxy(asio::io_context& io, Log& log, Limits limits, std::shared_ptr<ProxyHooks> hooks)
    : ForwardProxy(io, log, limits, std::vector<Lane>{Lane{&io, std::move(hooks)}}) {}

namespace {

std::vector<std::shared_ptr<ForwardProxy::Shared>> makeLanes(asio::io_context& io, Log& log,
                                                             const ForwardProxy::Limits& limits,
                                                             std::vector<ForwardProxy::Lane> lanes) {
  auto connections = std::make_shared<ConnectionRegistry>();
  auto idle = std::make_shared<IdleUpstreams>(io.get_executor());
  std::vector<std::shared_ptr<ForwardProxy::Shared>> out;
  for (auto& lane : lanes) {
    out.push_back(std::make_shared<ForwardProxy::Shared>(
        ForwardProxy::Shared{log, limits, std::move(lane.hooks), *lane.io, connections, 0, {}, idle}));
  }
  return out;
}

}  // namespace

ForwardProxy::ForwardProxy(asio::io_context& io, Log& log, Limits limits, std::vector<Lane> lanes)
    : lanes_(makeLanes(io, log, limits, std::move(lanes))),
      listener_(io, log, lanes_.front()->connections,
                Listener::Options{"engine", limits.maxConnections, Listener::Overflow::FairShare, "proxy"}) {
  shared_ = lanes_.front();
}

ForwardProxy::~ForwardProxy() { stop(); }

std::optional<std::uint16_t> ForwardProxy::listen(PortRange range, std::uint16_t preferred,
                                                  std::string& error) {
  auto port = listener_.listen(range, preferred, error);
  if (port) {
    for (auto& lane : lanes_) lane->port = *port;
  }
  return port;
}

std::uint16_t ForwardProxy::port() const { return shared_->port; }
std::size_t ForwardProxy::connectionCount() const { return shared_->connections->size(); }

std::size_t ForwardProxy::closeRerouted(std::function<bool(const ConnectionRoute&)> stale) {
  const std::size_t closed = shared_->connections->closeRerouted(stale);
  std::size_t dropped = shared_->idleUpstreams->dropRerouted(stale);
  // A client closed on another thread hands its idle upstream connection to
  // the pool there, after this: once more behind it on each such thread.
  for (auto& lane : lanes_) {
    if (!lane->io.get_executor().running_in_this_thread())
      asio::post(lane->io, [lane, stale] { lane->idleUpstreams->dropRerouted(stale); });
  }
  return closed + dropped;
}

void ForwardProxy::checkDeadlines(std::chrono::steady_clock::time_point now) {
  for (const auto& lane : lanes_) asio::dispatch(lane->io, [lane, now] { lane->watch.check(now); });
}

void ForwardProxy::clearIdle() { shared_->idleUpstreams->clear(); }

void ForwardProxy::start(std::function<void(const std::string&)> listenerFailed) {
  // Every lane accepts for itself, so that a connection starts and ends on
  // the thread that took it. Another user of this machine may not use this
  // user's way out: the listener closes such connections before anything
  // of them is read.
  std::vector<Listener::Loop> loops;
  for (const auto& lane : lanes_) {
    loops.push_back({&lane->io, [lane](tcp::socket socket, std::string client) {
                       // This runs under the listener's admission lock, which only the
                       // enlisting needs; the first read waits until it is let go.
                       auto session = std::make_shared<ProxySession>(std::move(socket), lane);
                       session->enlist(std::move(client));
                       asio::post(lane->io, [session = std::move(session)] { session->start(); });
                     }});
  }
  listener_.start(std::move(loops), std::move(listenerFailed));
}

void ForwardProxy::stopAccepting() {
  listener_.stop();
  clearIdle();
}

void ForwardProxy::stop() {
  listener_.stop();
  clearIdle();
  shared_->connections->closeAll();
}

}  // namespace vw::helperd
