// The reply to a plain request, from the origin back to the client: framed
// as the client can read it, streamed, and the connections kept for the
// next request where both ends allow.
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>

#include "helperd/engine/inbound/http_rules.h"
#include "helperd/engine/session/proxy_session.h"

namespace vw::helperd::proxy {

void ProxySession::readResponse() {
  if (!upstreamBuffer_) {
    upstreamBuffer_.emplace(kHeaderLimit + kBodyChunk);
    // Room up front: a read takes what is there, not 512 bytes at a time,
    // so a small reply's header and body are read (and sent on) together.
    upstreamBuffer_->reserve(kBodyChunk);
  }
  response_.emplace();
  response_->header_limit(kHeaderLimit);
  response_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (parser_->get().method() == http::verb::head) response_->skip(true);
  clientDue_ = kNever;  // the client is not read from while its reply is awaited
  upstreamWait(shared_->limits.relayIdle);
  readResponseHeader();
}

// The parser frames a reply by a Content-Length that comes before a
// Transfer-Encoding, and refuses one that comes after; the coding wins
// either way, so the length goes before the parser sees the header.
void ProxySession::readResponseHeader() {
  auto& buffer = *upstreamBuffer_;
  const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
  const std::size_t end = seen.find("\r\n\r\n");
  if (end == std::string_view::npos && buffer.size() < kHeaderLimit) {
    upstream_->async_read_some(buffer.prepare(kBodyChunk), [self = shared_from_this()](error_code ec,
                                                                                       std::size_t n) {
      if (self->closed_) return;
      self->upstreamBuffer_->commit(n);
      if (ec == asio::error::eof)
        ec = self->upstreamBuffer_->size() != 0 ? http::error::partial_message : http::error::end_of_stream;
      if (ec) return self->onResponseHeader(ec);
      self->readResponseHeader();
    });
    return;
  }
  if (end != std::string_view::npos) {
    if (auto header = withoutLengthBesideCoding(seen.substr(0, end))) {
      std::string rest(seen.substr(end));
      buffer.consume(buffer.size());
      for (const std::string* part : {&*header, &rest})
        buffer.commit(asio::buffer_copy(buffer.prepare(part->size()), asio::buffer(*part)));
      framedTwoWays_ = true;
    }
  }
  http::async_read_header(
      *upstream_, buffer, *response_,
      [self = shared_from_this()](error_code ec, std::size_t) { self->onResponseHeader(ec); });
}

void ProxySession::onResponseHeader(error_code ec) {
  if (closed_) return;
  ec = upstreamError(ec);
  if (ec) return upstreamLost("no reply from " + target_.authority() + ": " + ec.message(), ec);
  replyBegun_ = true;
  auto& response = response_->get();
  const unsigned status = response.result_int();
  // Interim replies (100 Continue) are for the connection we made; the
  // client gets the final one.
  if (status / 100 == 1) return readResponse();
  shared_->hooks->connected(route_);
  joinTransferCodings(response);
  const bool endsAtClose = replyEndsAtClose(response, response_->chunked());
  if (endsAtClose) {
    // Its body ends when the origin closes (a Content-Length beside the
    // coding went before parsing), and so neither connection can carry
    // another exchange after it.
    upstreamKeepAlive_ = false;
    keepAlive_ = false;
    const bool bodyless = parser_->get().method() == http::verb::head || status == 204 || status == 304;
    if (!bodyless) {
      dropHopByHop(response);
      response.keep_alive(false);
      responseSerializer_.emplace(response);
      clientWait(shared_->limits.relayIdle);
      http::async_write_header(client_, *responseSerializer_,
                               [self = shared_from_this()](error_code ec, std::size_t) {
                                 if (ec || self->closed_) return self->close();
                                 self->relayUntilClose();
                               });
      return;
    }
  }
  const bool delimitedByClose =
      !response.chunked() && !response.has_content_length() && !response_->is_done();
  // An origin that framed its reply two ways is not trusted with another request.
  upstreamKeepAlive_ = response.keep_alive() && !delimitedByClose && !endsAtClose && !framedTwoWays_;
  dropHopByHop(response);
  bool keepAlive = keepAlive_;
  if (delimitedByClose) {
    // A body that ends with the connection: re-frame it in chunks for an
    // HTTP/1.1 client so that its connection can stay; an older one sees
    // the end as the close.
    if (response.version() >= 11 && parser_->get().version() >= 11) {
      response.chunked(true);
    } else {
      keepAlive = false;
    }
  }
  keepAlive_ = keepAlive;
  response.keep_alive(keepAlive);
  // A reply whose whole body came with its header goes to the client in one
  // write. Otherwise the header goes at once, whenever the body follows.
  const auto length = response_->content_length();
  if (!response.chunked() && (response_->is_done() || (length && upstreamBuffer_->size() >= *length))) {
    const std::size_t body = response_->is_done() ? 0 : static_cast<std::size_t>(*length);
    headerText(response.base(), head_);
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head_),
                                                  asio::buffer(upstreamBuffer_->data().data(), body)};
    // The origin's part is over. When the client's connection ends with
    // this reply, its origin connection is idle from now, not from when the
    // client has read the reply: a client that opens its next connection at
    // once finds it parked.
    if (!keepAlive_ && upstreamKeepAlive_ && upstream_ && upstreamBuffer_->size() == body) {
      parkUpstream();
      upstreamKeepAlive_ = false;  // parked already: requestDone() lets go of nothing
    }
    clientWait(shared_->limits.relayIdle);
    asio::async_write(client_, parts, [self = shared_from_this(), body](error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->upstreamBuffer_->consume(body);
      self->received_ += body;
      self->requestDone();
    });
    return;
  }
  responseSerializer_.emplace(response);
  if (response_->is_done() || (length && upstreamBuffer_->size() >= *length)) return relayResponseBody();
  clientWait(shared_->limits.relayIdle);
  http::async_write_header(client_, *responseSerializer_,
                           [self = shared_from_this()](error_code ec, std::size_t) {
                             if (self->closed_) return;
                             if (ec) return self->close();
                             self->relayResponseBody();
                           });
}

void ProxySession::relayResponseBody() {
  auto& body = response_->get().body();
  if (response_->is_done()) {
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    return writeResponseChunk();
  }
  body.data = chunk_.data();
  body.size = chunk_.size();
  upstreamWait(shared_->limits.relayIdle);
  // A part of the reply goes on as soon as it is here (a stream of events,
  // a page the origin sends in pieces), not once the buffer is full.
  http::async_read_some(*upstream_, *upstreamBuffer_, *response_,
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (self->closed_) return;
                          if (ec == http::error::need_buffer) ec = {};
                          if (ec) return self->close();  // the client sees the reply cut short
                          auto& body = self->response_->get().body();
                          body.size = self->chunk_.size() - body.size;
                          // Only framing came (a chunk's size line): read on, as an empty
                          // part would end a chunked body early.
                          if (body.size == 0 && !self->response_->is_done()) return self->relayResponseBody();
                          body.data = body.size != 0 ? self->chunk_.data() : nullptr;  // as for requests
                          body.more = !self->response_->is_done();
                          self->received_ += body.size;
                          self->writeResponseChunk();
                        });
}

void ProxySession::writeResponseChunk() {
  clientWait(shared_->limits.relayIdle);
  http::async_write(client_, *responseSerializer_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->closed_) return;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return self->close();
    if (self->response_->is_done() && self->responseSerializer_->is_done()) return self->requestDone();
    if (self->responseSerializer_->is_done()) return self->close();
    self->relayResponseBody();
  });
}

// The body of a reply that ends when the origin closes, passed on as it
// comes; the client's connection ends with it.
void ProxySession::relayUntilClose() {
  if (upstreamBuffer_->size() != 0) {
    const std::size_t n = asio::buffer_copy(asio::buffer(chunk_), upstreamBuffer_->data());
    upstreamBuffer_->consume(n);
    return writeUntilClose(n);
  }
  upstreamWait(shared_->limits.relayIdle);
  upstream_->async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
    if (self->closed_) return;
    if (ec == asio::error::eof) return self->requestDone();
    if (ec) return self->close();
    self->writeUntilClose(n);
  });
}

void ProxySession::writeUntilClose(std::size_t n) {
  received_ += n;
  clientWait(shared_->limits.relayIdle);
  asio::async_write(client_, asio::buffer(chunk_.data(), n),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      if (ec || self->closed_) return self->close();
                      self->relayUntilClose();
                    });
}

void ProxySession::requestDone() {
  reportBytes();
  const bool reusable = upstreamKeepAlive_ && upstreamBuffer_ && upstreamBuffer_->size() == 0;
  upstreamDue_ = kNever;
  if (!reusable) dropUpstream();
  upstreamIdle_ = reusable;
  response_.reset();
  responseSerializer_.reset();
  requestSerializer_.reset();
  if (!keepAlive_) {
    releaseUpstream();
    return closeAfterReply();
  }
  route_ = RouteDecision{};
  readRequest();
}

}  // namespace vw::helperd::proxy
