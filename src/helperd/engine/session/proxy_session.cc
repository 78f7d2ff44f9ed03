// A proxy client's session: which protocol it speaks, where its request
// goes, the connection there, and the refusals and error replies.
#include "helperd/engine/session/proxy_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "helperd/base/idna.h"
#include "helperd/engine/routing/destination_policy.h"

namespace vw::helperd::proxy {

namespace {

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

void SessionWatch::add(ProxySession& session, const std::shared_ptr<ForwardProxy::Shared>& lane) {
  session.watchNext_ = first_;
  if (first_) first_->watchPrevious_ = &session;
  first_ = &session;
  if (!ticking_) arm(lane);
}

void SessionWatch::remove(ProxySession& session) {
  if (session.watchPrevious_) {
    session.watchPrevious_->watchNext_ = session.watchNext_;
  } else if (first_ == &session) {
    first_ = session.watchNext_;
  }
  if (session.watchNext_) session.watchNext_->watchPrevious_ = session.watchPrevious_;
  session.watchPrevious_ = session.watchNext_ = nullptr;
}

void SessionWatch::check(Clock::time_point now) {
  // Held while they expire: closing one may end another's last reference.
  std::vector<std::shared_ptr<ProxySession>> late;
  for (ProxySession* session = first_; session; session = session->watchNext_) {
    if (session->clientDue_ > now && session->upstreamDue_ > now) continue;
    if (auto held = session->weak_from_this().lock()) late.push_back(std::move(held));
  }
  for (const auto& session : late) session->expire(now);
}

// Ticks while the lane has sessions; the first session after a quiet spell
// starts it again.
void SessionWatch::arm(const std::shared_ptr<ForwardProxy::Shared>& lane) {
  ticking_ = true;
  if (!timer_) timer_.emplace(lane->io);
  timer_->expires_after(kTick);
  timer_->async_wait([weak = std::weak_ptr<ForwardProxy::Shared>(lane)](error_code ec) {
    auto lane = weak.lock();
    if (ec || !lane) return;
    SessionWatch& watch = lane->watch;
    watch.ticking_ = false;
    watch.check(Clock::now());
    if (watch.first_ && !watch.ticking_) watch.arm(lane);
  });
}

void ProxySession::expire(Clock::time_point now) {
  if (clientDue_ <= now) return close();
  upstreamDue_ = kNever;
  if (!upstream_) return;
  upstreamTimedOut_ = true;
  error_code ignored;
  upstream_->close(ignored);
}

error_code ProxySession::upstreamError(error_code ec) const {
  return ec && upstreamTimedOut_ ? error_code(beast::error::timeout) : ec;
}

void ProxySession::enlist(std::string client) {
  std::weak_ptr<ProxySession> weak = shared_from_this();
  id_ = shared_->connections->add(
      [weak, executor = shared_->io.get_executor()] {
        // The session's own thread closes it; at once when that is the caller's.
        asio::dispatch(executor, [weak] {
          if (auto self = weak.lock()) self->close();
        });
      },
      std::move(client));
}

void ProxySession::start() {
  clientWait(shared_->limits.headerTimeout);
  // The first byte tells SOCKS5 (version 5) from HTTP (a method's letter).
  client_.async_read_some(buffer_.prepare(kSocksHandshakeLimit),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            if (ec) return self->close();
                            self->buffer_.commit(n);
                            const auto* first = static_cast<const std::uint8_t*>(self->buffer_.data().data());
                            if (*first == kSocksVersion) return self->socksGreeting();
                            self->readRequest();
                          });
}

// A completion already queued still runs after this: each handler that
// goes on with the exchange looks at closed_ first, as the upstream
// connection is gone.
void ProxySession::close() {
  if (closed_) return;
  closed_ = true;
  // A reply cut short, by either end, still counts what it carried.
  reportBytes();
  if (auto connector = std::move(connector_)) connector->cancel();
  error_code ec;
  client_.close(ec);
  clientDue_ = kNever;
  releaseUpstream();
}

void ProxySession::closeAfterReply() {
  // The close sends the FIN after the reply just as a shutdown first
  // would, and resets the connection alike if the client sent more than
  // was read: one call fewer for each such connection.
  close();
}

void ProxySession::dispatch() {
  clientDue_ = kNever;  // the client waits for the exchange, without a deadline of its own
  // "name." is "name" (the resolver's files backend knows only the latter).
  if (target_.host.size() > 1 && target_.host.back() == '.') target_.host.pop_back();
  // An internationalised name is routed, checked and resolved in its ASCII
  // form, the one DNS knows (browsers send that form already).
  if (hasNonAscii(target_.host)) {
    auto ascii = asciiHostName(target_.host);
    if (!ascii) return refuse(400, 4, "not a valid host name: " + target_.host);
    target_.host = std::move(*ascii);
  }
  // An address literal is judged before any routing: no upstream either
  // gets to reach this machine's loopback on a client's behalf.
  error_code parseEc;
  const auto literal = asio::ip::make_address(target_.host, parseEc);
  if (!parseEc) {
    if (auto kind = forbiddenAddressKind(literal)) {
      return refuse(403, 2, "destination not allowed: " + target_.host + " is " + *kind);
    }
  }
  route_ = shared_->hooks->route(target_.host);
  shared_->hooks->started(route_, shared_->port);
  if (route_.kind == RouteDecision::Kind::Refused) {
    shared_->hooks->failed(route_, route_.reason, false);
    shared_->log.line("engine: refused " + target_.authority() + ": " + route_.site +
                      " is not routed: " + route_.reason);
    return refuse(502, 2, "", true);
  }
  // Should this host's way out change, the engine closes this connection.
  shared_->connections->setRoute(id_, ConnectionRoute{target_.host, route_.upstream});
  // A plain request without a body to a place asked before goes on the
  // connection the last request there left open: this client's own, else
  // an idle one of the proxy's.
  const std::string key = upstreamText(route_.upstream) + " " + target_.authority();
  const bool reusable = mode_ == Mode::Http && parser_->is_done();
  reusedUpstream_ = false;
  if (upstream_) {
    // Only under the destination policy it was opened under, as for the idle ones.
    if (reusable && key == upstreamKey_ && upstreamPolicy_ == shared_->hooks->policy()) {
      reusedUpstream_ = true;
      upstreamIdle_ = false;
      return sendRequest();
    }
    releaseUpstream();
  }
  upstreamKey_ = key;
  upstreamRoute_ = ConnectionRoute{target_.host, route_.upstream};
  if (reusable) {
    auto policy = shared_->hooks->policy();
    if (auto socket = shared_->idleUpstreams->take(key, policy.get(), shared_->io)) {
      upstream_.emplace(std::move(*socket));
      upstreamTimedOut_ = false;
      upstreamPolicy_ = std::move(policy);
      reusedUpstream_ = true;
      return sendRequest();
    }
  }
  connectUpstream();
}

void ProxySession::connectUpstream() {
  ConnectRequest request;
  request.upstream = route_.upstream;
  request.target = target_;
  request.tunnel = mode_ != Mode::Http;
  request.timeout = shared_->limits.connectTimeout;
  upstreamPolicy_ = shared_->hooks->policy();
  startConnecting(std::move(request), upstreamPolicy_);
}

void ProxySession::startConnecting(ConnectRequest request, std::shared_ptr<const DestinationPolicy> policy) {
  connector_ = startConnect(client_.get_executor(), std::move(request), std::move(policy),
                            [self = shared_from_this()](ConnectOutcome outcome, tcp::socket socket) {
                              self->connector_.reset();
                              self->onConnected(std::move(outcome), std::move(socket));
                            });
}

void ProxySession::onConnected(ConnectOutcome outcome, tcp::socket socket) {
  if (closed_) return;
  if (outcome.failure != ConnectFailure::None) {
    const bool viaProvider = route_.kind == RouteDecision::Kind::Provider;
    // The provider is to blame when its upstream could not be reached or
    // misbehaved; not when it reported that the destination is away.
    const bool providerFault = viaProvider && (outcome.failure == ConnectFailure::Connect ||
                                               outcome.failure == ConnectFailure::Resolve ||
                                               outcome.failure == ConnectFailure::Timeout);
    if (!selfCheck_) shared_->hooks->failed(route_, outcome.error, providerFault);
    switch (outcome.failure) {
      case ConnectFailure::Policy:
        return refuse(403, 2, "destination not allowed: " + outcome.error);
      case ConnectFailure::Timeout:
        return refuse(504, 4, outcome.error, !route_.site.empty());
      case ConnectFailure::Resolve:
        return refuse(502, 4, outcome.error, !route_.site.empty());
      case ConnectFailure::Connect:
        return refuse(502, 5, outcome.error, !route_.site.empty());
      default:
        return refuse(502, 1, outcome.error, !route_.site.empty());
    }
  }
  // A plain request's round trip is proven by its reply; a tunnel's by the upstream's yes.
  if (!selfCheck_ && mode_ != Mode::Http) shared_->hooks->connected(route_);
  upstream_.emplace(std::move(socket));
  upstreamTimedOut_ = false;
  early_ = std::move(outcome.early);
  switch (mode_) {
    case Mode::Connect:
      return confirmTunnel();
    case Mode::Socks:
      return writeSocks(socksReply(0), &ProxySession::handOver);
    case Mode::Http:
      return sendRequest();
  }
}

// Refuses the request in the client's protocol: an HTTP status with a
// short page, or a SOCKS5 reply code.
void ProxySession::refuse(int status, std::uint8_t socksCode, std::string why, bool namesSite) {
  if (mode_ == Mode::Socks) return writeSocks(socksReply(socksCode), &ProxySession::closeAfterReply);
  if (namesSite || route_.kind == RouteDecision::Kind::Refused) {
    // The site's own scripts can read this page: it names the site and the
    // kind of failure only. The provider, its address and its user name
    // stay in the status record and the log.
    std::string reason = "The connection could not be made.";
    if (route_.kind == RouteDecision::Kind::Refused) reason = "No way out is set up for it.";
    if (status == 504) reason = "The connection timed out.";
    const std::string title = route_.site + " is not reachable through Veldway";
    std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
                       "</title></head><body><h1>" + htmlEscape(title) + "</h1><p>" + htmlEscape(reason) +
                       "</p><p>Veldway does not send this site directly while its way out is not working.</p>"
                       "</body></html>\n";
    return reply(status, {}, "text/html; charset=utf-8", std::move(page));
  }
  reply(status, why);
}

void ProxySession::dropUpstream() {
  if (upstream_) {
    error_code ignored;
    upstream_->close(ignored);
  }
  upstream_.reset();
  upstreamDue_ = kNever;
  upstreamTimedOut_ = false;
  upstreamBuffer_.reset();
  upstreamKey_.clear();
  upstreamIdle_ = false;
}

// Lets go of the upstream connection: to the proxy's idle ones when its
// last exchange ended cleanly, else closed.
void ProxySession::releaseUpstream() {
  if (upstream_ && upstreamIdle_) parkUpstream();
  upstreamPolicy_.reset();
  dropUpstream();
}

void ProxySession::parkUpstream() {
  shared_->idleUpstreams->park(upstreamKey_, upstreamRoute_, std::move(upstreamPolicy_),
                               std::move(*upstream_), shared_->io);
  upstream_.reset();
  upstreamDue_ = kNever;
}

void ProxySession::reportBytes() {
  if ((sent_ || received_) && !route_.site.empty()) shared_->hooks->carried(route_.site, sent_, received_);
  sent_ = received_ = 0;
}

void ProxySession::reply(int status, const std::string& why) {
  reply(status, {}, "text/plain; charset=utf-8", "veldwayd: " + why + "\n");
}

void ProxySession::reply(int status, std::string_view, std::string contentType, std::string body) {
  if (closed_) return;
  if (upstream_) {
    error_code ignored;
    upstream_->close(ignored);
  }
  upstreamDue_ = kNever;
  upstreamIdle_ = false;
  reply_.emplace(static_cast<http::status>(status), 11);
  reply_->set(http::field::server, "veldwayd");
  reply_->set(http::field::content_type, contentType);
  reply_->set(http::field::cache_control, "no-store");
  reply_->set(http::field::connection, "close");
  reply_->body() = std::move(body);
  reply_->prepare_payload();
  clientWait(shared_->limits.connectTimeout);
  http::async_write(client_, *reply_, [self = shared_from_this()](error_code, std::size_t) {
    error_code ignored;
    self->client_.shutdown(tcp::socket::shutdown_send, ignored);
    self->clientWait(std::chrono::seconds(1));
    self->drain();
  });
}

// After an error reply: read and drop what the client still sends, so
// that closing does not reset the connection under the reply.
void ProxySession::drain() {
  client_.async_read_some(asio::buffer(shared_->discard),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > 256 * 1024) return self->close();
                            self->drain();
                          });
}

}  // namespace vw::helperd::proxy
