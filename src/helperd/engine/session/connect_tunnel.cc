// A session that becomes a tunnel: CONNECT (and SOCKS5, once its handshake
// is through) hands both sockets to the relay; the engine's self-check is
// the one tunnel that may reach the control port.
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "helperd/engine/relay/tunnel.h"
#include "helperd/engine/session/proxy_session.h"

namespace vw::helperd::proxy {

void ProxySession::selfCheck() {
  route_ = RouteDecision{};
  selfCheck_ = true;
  ConnectRequest request;
  request.target = Target{"127.0.0.1", shared_->hooks->controlPort()};
  request.timeout = shared_->limits.connectTimeout;
  startConnecting(std::move(request), nullptr);
}

void ProxySession::confirmTunnel() {
  established_ = "HTTP/1.1 200 Connection established\r\n\r\n";
  clientWait(shared_->limits.connectTimeout);
  asio::async_write(client_, asio::buffer(established_),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      if (ec) return self->close();
                      self->handOver();
                    });
}

void ProxySession::handOver() {
  if (closed_) return;
  std::string leftover = beast::buffers_to_string(buffer_.data());
  TunnelOptions options;
  options.idleLimit = shared_->limits.tunnelIdle;
  options.toClient = std::move(early_);
  if (!selfCheck_) options.route = ConnectionRoute{target_.host, route_.upstream};
  if (!route_.site.empty()) {
    std::weak_ptr<ProxyHooks> hooks = shared_->hooks;
    options.onBytes = [hooks, site = route_.site](std::uint64_t sent, std::uint64_t received) {
      if (auto h = hooks.lock()) h->carried(site, sent, received);
    };
  }
  closed_ = true;  // the tunnel owns the sockets, and watches them, from here
  clientDue_ = upstreamDue_ = kNever;
  startTunnel(std::move(client_), std::move(*upstream_), std::move(leftover), shared_->connections,
              std::move(options));
}

}  // namespace vw::helperd::proxy
