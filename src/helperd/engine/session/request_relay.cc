// A plain HTTP request through the proxy, from the client to the origin (or
// the provider's HTTP upstream): its header read and checked, its body
// streamed on as it comes.
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>

#include "helperd/control/request_guard.h"
#include "helperd/engine/inbound/http_rules.h"
#include "helperd/engine/session/proxy_session.h"

namespace vw::helperd::proxy {

void ProxySession::readRequest() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // streamed through, never held
  clientWait(shared_->limits.headerTimeout);
  http::async_read_header(client_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
}

void ProxySession::onHeader(error_code ec) {
  if (closed_) return;
  if (ec) {
    if (ec == http::error::header_limit) return reply(431, "request header too large");
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return reply(400, "malformed request");
    }
    return close();
  }
  auto& request = parser_->get();
  if (requestFramingIsAmbiguous(request, parser_->chunked())) return reply(400, "ambiguous body framing");
  joinTransferCodings(request);
  const std::string_view target = request.target();
  if (request.method() == http::verb::connect) {
    mode_ = Mode::Connect;
    auto parsed = parseAuthority(target, 0);
    if (!parsed) return reply(400, "CONNECT needs host:port");
    const auto token = request[kSelfCheckHeader];
    if (!token.empty() && shared_->hooks->isSelfCheck(token)) return selfCheck();
    target_ = std::move(*parsed);
    return dispatch();
  }
  mode_ = Mode::Http;
  if (const auto path = allowedPath(target, shared_->port); path && *path == "/proxy.pac") return servePac();
  auto absolute = parseAbsoluteHttp(target);
  if (!absolute) return reply(400, "this is a proxy: send an absolute http:// URI or CONNECT");
  target_ = std::move(absolute->target);
  hostHeader_ = std::move(absolute->hostHeader);
  originForm_ = std::move(absolute->originForm);
  keepAlive_ = request.keep_alive();
  dispatch();
}

void ProxySession::servePac() {
  const auto& request = parser_->get();
  const bool hostOk =
      request.count(http::field::host) == 1 && isAllowedAuthority(request[http::field::host], shared_->port);
  const auto site = request["Sec-Fetch-Site"];
  const bool fromPage = request.count(http::field::origin) > 0 || beast::iequals(site, "cross-site") ||
                        beast::iequals(site, "same-site");
  if (!hostOk || fromPage) return reply(403, "not allowed");
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return reply(405, "the PAC file is read with GET");
  }
  shared_->hooks->pacServed(shared_->port);
  std::string script = shared_->hooks->pacScript(shared_->port);
  if (request.method() == http::verb::head) script.clear();
  reply(200, {}, "application/x-ns-proxy-autoconfig", std::move(script));
}

void ProxySession::sendRequest() {
  auto& request = parser_->get();
  const bool viaHttpUpstream = route_.upstream.kind == UpstreamKind::Http;
  // An HTTP upstream takes the request in absolute form, as from any client.
  request.target(viaHttpUpstream ? "http://" + hostHeader_ + originForm_ : originForm_);
  dropHopByHop(request);
  request.set(http::field::host, hostHeader_);
  if (viaHttpUpstream && !route_.upstream.username.empty())
    request.set(http::field::proxy_authorization, proxyAuthorization(route_.upstream));
  // The connection towards the origin is not the client's: it stays open
  // (HTTP/1.1's default) for a later request, whatever the client does.
  replyBegun_ = false;
  framedTwoWays_ = false;
  upstreamWait(shared_->limits.relayIdle);
  if (parser_->is_done() && !request.chunked()) {
    // No body: the header is the whole request.
    headerText(request.base(), head_);
    asio::async_write(*upstream_, asio::buffer(head_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (self->closed_) return;
                        if (ec) return self->upstreamLost("cannot send to " + self->target_.authority(), ec);
                        self->readResponse();
                      });
    return;
  }
  requestSerializer_.emplace(request);
  http::async_write_header(*upstream_, *requestSerializer_,
                           [self = shared_from_this()](error_code ec, std::size_t) {
                             if (self->closed_) return;
                             if (ec)
                               return self->upstreamLost("cannot send to " + self->target_.authority(), ec);
                             self->relayRequestBody();
                           });
}

// Moves the request body through a fixed buffer, each part as it comes: a
// read returns with what has arrived, not once the buffer is full.
void ProxySession::relayRequestBody() {
  auto& body = parser_->get().body();
  if (parser_->is_done()) {
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    return writeRequestChunk();
  }
  body.data = chunk_.data();
  body.size = chunk_.size();
  clientWait(shared_->limits.relayIdle);
  http::async_read_some(client_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->closed_) return;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return self->close();
    auto& body = self->parser_->get().body();
    body.size = self->chunk_.size() - body.size;
    // Only framing came (a chunk's size line): read on, as an empty
    // part would end a chunked body early.
    if (body.size == 0 && !self->parser_->is_done()) return self->relayRequestBody();
    // No data at the end: a chunked body then ends once, not with an
    // empty chunk (an end in itself) before its end.
    body.data = body.size != 0 ? self->chunk_.data() : nullptr;
    body.more = !self->parser_->is_done();
    self->sent_ += body.size;
    self->writeRequestChunk();
  });
}

void ProxySession::writeRequestChunk() {
  upstreamWait(shared_->limits.relayIdle);
  http::async_write(*upstream_, *requestSerializer_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->closed_) return;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return self->upstreamLost("cannot send to " + self->target_.authority(), ec);
    if (self->parser_->is_done() && self->requestSerializer_->is_done()) return self->readResponse();
    if (self->requestSerializer_->is_done())
      return self->close();  // nothing more to send, yet the body went on
    self->relayRequestBody();
  });
}

void ProxySession::upstreamLost(const std::string& why, error_code ec) {
  if (closed_) return;
  const bool replyBegun = replyBegun_ || (response_ && response_->got_some()) ||
                          (upstreamBuffer_ && upstreamBuffer_->size() != 0);
  ec = upstreamError(ec);
  if (reusedUpstream_ && mayResend(parser_->get().method(), replyBegun, ec == beast::error::timeout)) {
    // The kept connection had been closed by the other end meanwhile: the
    // request (it has no body) goes on a fresh one.
    reusedUpstream_ = false;
    const std::string key = upstreamKey_;
    dropUpstream();
    requestSerializer_.reset();
    upstreamKey_ = key;
    return connectUpstream();
  }
  shared_->hooks->failed(route_, why, route_.kind == RouteDecision::Kind::Provider);
  reportBytes();
  if (responseSerializer_) return close();  // the reply had begun: cut it short
  refuse(502, 1, why, !route_.site.empty());
}

}  // namespace vw::helperd::proxy
