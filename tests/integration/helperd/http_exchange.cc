#include "http_exchange.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vw::helperd::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Fields go out in the given order and spelling. Only the exact names "Content-Length" or
// "Transfer-Encoding" count as framing; for example, body "{}" with no such field gets
// "Content-Length: 2".
std::string rawRequest(const std::string& method, const std::string& target, const Fields& fields,
                       const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  bool framed = false;
  for (const auto& [name, value] : fields) {
    out += name + ": " + value + "\r\n";
    if (name == "Content-Length" || name == "Transfer-Encoding") framed = true;
  }
  if (!body.empty() && !framed) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

// `io` must stay declared before `stream`, which is built on it. The connect is synchronous and
// has no deadline; a refusal only leaves `ok` false.
struct HttpConnection::Impl {
  explicit Impl(std::uint16_t port) : stream(io) {
    error_code ec;
    stream.socket().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    ok = !ec;
  }
  asio::io_context io;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bool ok = false;
};

HttpConnection::HttpConnection(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
HttpConnection::~HttpConnection() = default;
bool HttpConnection::connected() const { return impl_->ok; }

// Synchronous write on the bare socket, so the stream's deadline does not apply.
bool HttpConnection::write(const std::string& bytes) {
  error_code ec;
  asio::write(impl_->stream.socket(), asio::buffer(bytes), ec);
  return !ec;
}

// Status 0 means the write failed, the read failed or timed out, or the parser never finished the
// message.
HttpReply HttpConnection::send(const std::string& raw, bool noBody, std::chrono::milliseconds timeout) {
  HttpReply reply;
  if (!impl_->ok) return reply;
  auto& s = impl_->stream;
  http::response_parser<http::string_body> parser;
  // A body over 16 MiB makes the read fail, which yields status 0.
  parser.body_limit(16 * 1024 * 1024);
  if (noBody) parser.skip(true);
  error_code result;
  // One deadline covers both the write and the read, because both run on the stream.
  s.expires_after(timeout);
  // The handlers capture locals by reference; that holds only because `run()` below blocks until
  // both have finished.
  asio::async_write(s, asio::buffer(raw), [&](error_code ec, std::size_t) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_read(s, impl_->buffer, parser, [&](error_code readEc, std::size_t) { result = readEc; });
  });
  // After an earlier `run()` ran out of work the context is stopped, and without `restart()` this
  // `run()` would return at once.
  impl_->io.restart();
  impl_->io.run();
  if (result || !parser.is_done()) return reply;
  const auto& message = parser.get();
  reply.status = static_cast<int>(message.result_int());
  reply.body = message.body();
  // Names are lower-cased for `HttpReply::header`; when a name repeats, the last value wins.
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  return reply;
}

// A timeout or an arriving byte gives false; that byte is consumed and lost.
bool HttpConnection::closedByPeer(std::chrono::milliseconds timeout) {
  if (!impl_->ok) return true;
  auto& s = impl_->stream;
  char byte;
  error_code result;
  s.expires_after(timeout);
  s.async_read_some(asio::buffer(&byte, 1), [&](error_code ec, std::size_t) { result = ec; });
  impl_->io.restart();
  impl_->io.run();
  // Only EOF and reset count; any other error, including the timeout, gives false.
  return result == asio::error::eof || result == asio::error::connection_reset;
}

// Read errors are ignored: `got` counts what arrived before EOF, reset or the deadline, and the
// string is cut to that.
std::string HttpConnection::read(std::size_t count, std::chrono::milliseconds timeout) {
  std::string out;
  if (!impl_->ok) return out;
  // Bytes a reply read pulled in already come first.
  const std::size_t buffered = std::min(count, impl_->buffer.size());
  out = beast::buffers_to_string(beast::buffers_prefix(buffered, impl_->buffer.data()));
  impl_->buffer.consume(buffered);
  if (out.size() == count) return out;
  out.resize(count);
  auto& s = impl_->stream;
  std::size_t got = buffered;
  s.expires_after(timeout);
  asio::async_read(s, asio::buffer(out.data() + buffered, count - buffered),
                   [&](error_code, std::size_t n) { got += n; });
  impl_->io.restart();
  impl_->io.run();
  out.resize(got);
  return out;
}

// The connection closes when this returns, so each call uses a fresh socket.
HttpReply sendOnce(std::uint16_t port, const std::string& raw, std::chrono::milliseconds timeout) {
  HttpConnection connection(port);
  return connection.send(raw, false, timeout);
}

HttpReply get(std::uint16_t port, const std::string& path) {
  return sendOnce(port, rawRequest("GET", path, {{"Host", "127.0.0.1:" + std::to_string(port)}}));
}

HttpReply postJson(std::uint16_t port, const std::string& path, const std::string& body) {
  return sendOnce(
      port, rawRequest("POST", path,
                       {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}},
                       body));
}

}  // namespace vw::helperd::test
