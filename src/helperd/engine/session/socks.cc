// The SOCKS5 handshake of a client (no authentication, CONNECT only); the
// way on is the same as for a CONNECT.
#include <algorithm>
#include <boost/asio/write.hpp>

#include "helperd/engine/session/proxy_session.h"

namespace vw::helperd::proxy {

// A view of the client bytes read but not yet consumed, with no copy; it is valid only until
// buffer_ next changes.
std::span<const std::uint8_t> ProxySession::received() const {
  return {static_cast<const std::uint8_t*>(buffer_.data().data()), buffer_.size()};
}

void ProxySession::readSocks(void (ProxySession::*next)()) {
  // The whole handshake must fit in kSocksHandshakeLimit bytes. A client that fills the buffer
  // without a complete message is closed, which also keeps the size passed to prepare() above
  // zero.
  if (buffer_.size() >= kSocksHandshakeLimit) return close();
  clientWait(shared_->limits.headerTimeout);
  client_.async_read_some(buffer_.prepare(kSocksHandshakeLimit - buffer_.size()),
                          [self = shared_from_this(), next](error_code ec, std::size_t n) {
                            if (ec || self->closed_) return self->close();
                            // The committed bytes become visible to received(), and the parse step
                            // named by next runs again over everything held.
                            self->buffer_.commit(n);
                            ((*self).*next)();
                          });
}

void ProxySession::writeSocks(std::vector<std::uint8_t> bytes, void (ProxySession::*next)()) {
  socksOut_ = std::move(bytes);
  clientWait(shared_->limits.connectTimeout);
  asio::async_write(client_, asio::buffer(socksOut_),
                    [self = shared_from_this(), next](error_code ec, std::size_t) {
                      if (ec || self->closed_) return self->close();
                      ((*self).*next)();
                    });
}

void ProxySession::socksGreeting() {
  mode_ = Mode::Socks;
  const SocksGreeting g = parseSocksGreeting(received());
  // A greeting split across reads is parsed again from its start each time more bytes arrive.
  if (g.state == ParseState::NeedMore) return readSocks(&ProxySession::socksGreeting);
  if (g.state == ParseState::Bad) return close();
  // The greeting is consumed before replying, so socksRequest starts parsing at the request.
  // Request bytes the client already sent stay in buffer_.
  buffer_.consume(g.consumed);
  // Who may use the engine is decided by the connection's owner, not by a
  // password: only "no authentication" is offered.
  if (std::find(g.methods.begin(), g.methods.end(), kSocksNoAuth) == g.methods.end()) {
    // With no acceptable method offered, the refusal is written first and the connection closes
    // after it.
    return writeSocks({kSocksVersion, kSocksNoAcceptable}, &ProxySession::closeAfterReply);
  }
  writeSocks({kSocksVersion, kSocksNoAuth}, &ProxySession::socksRequest);
}

void ProxySession::socksRequest() {
  const SocksRequest r = parseSocksRequest(received());
  if (r.state == ParseState::NeedMore) return readSocks(&ProxySession::socksRequest);
  if (r.state == ParseState::Bad) return writeSocks(socksReply(1), &ProxySession::closeAfterReply);
  buffer_.consume(r.consumed);
  // Anything but the CONNECT command gets a failure reply, and the connection then closes.
  if (r.command != 1) return writeSocks(socksReply(7), &ProxySession::closeAfterReply);
  target_ = r.target;
  // From here the session takes the same path as an HTTP CONNECT, towards target_.
  dispatch();
}

}  // namespace vw::helperd::proxy
