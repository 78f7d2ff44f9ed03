#include "helperd/forward_proxy.h"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/range/iterator_range.hpp>
#include <cerrno>
#include <limits>

#include "helperd/log.h"
#include "helperd/tunnel.h"

namespace vw::helperd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

struct ForwardProxy::Shared {
  Log& log;
  Limits limits;
  std::uint16_t port = 0;
  ConnectionRegistryPtr connections = std::make_shared<ConnectionRegistry>();
  std::array<char, 4096> discard{};
};

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyChunk = 16 * 1024;

// Where a request wants to go.
struct Destination {
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // as written, without user info
  std::string path;       // origin-form target; empty for CONNECT
};

bool isPortNumber(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  const unsigned long value = std::stoul(std::string(s));
  return value >= 1 && value <= 65535;
}

// "host:port", "[v6]:port", or without port when `defaultPort` is given.
std::optional<Destination> parseAuthority(std::string_view authority, std::string_view defaultPort) {
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  Destination d;
  d.authority = std::string(authority);
  std::string_view hostPart;
  std::string_view portPart;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    hostPart = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portPart = rest.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    hostPart = authority.substr(0, colon);
    if (colon != std::string_view::npos) portPart = authority.substr(colon + 1);
  }
  if (hostPart.empty()) return std::nullopt;
  if (portPart.empty()) portPart = defaultPort;
  if (!isPortNumber(portPart)) return std::nullopt;
  d.host = std::string(hostPart);
  d.port = std::string(portPart);
  return d;
}

// An absolute-form http:// target, split into where it goes and the
// origin-form target to send there.
std::optional<Destination> parseAbsoluteHttp(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() <= kScheme.size() || !beast::iequals(target.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  const std::string_view rest = target.substr(kScheme.size());
  const size_t end = rest.find_first_of("/?#");
  auto d = parseAuthority(rest.substr(0, end), "80");
  if (!d) return std::nullopt;
  std::string path = end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (const size_t fragment = path.find('#'); fragment != std::string::npos) path.resize(fragment);
  d->path = std::move(path);
  return d;
}

bool isLoopback(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  return a.is_v6() && a.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

// Headers that describe one connection, not the message; a proxy drops them.
void dropHopByHop(http::request_header<>& header) {
  std::vector<std::string> listed;
  for (const auto& field : boost::make_iterator_range(header.equal_range(http::field::connection))) {
    for (const auto& token : http::token_list(field.value())) listed.emplace_back(token);
  }
  for (const auto& name : listed) {
    // Framing is the serializer's business: keep what it needs.
    if (!beast::iequals(name, "transfer-encoding") && !beast::iequals(name, "content-length")) {
      header.erase(name);
    }
  }
  for (const char* name : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
                           "Proxy-Authenticate", "TE", "Trailer", "Upgrade"}) {
    header.erase(name);
  }
}

class ProxySession : public std::enable_shared_from_this<ProxySession> {
 public:
  ProxySession(tcp::socket client, std::shared_ptr<ForwardProxy::Shared> shared)
      : client_(std::move(client)),
        shared_(std::move(shared)),
        buffer_(kHeaderLimit + kBodyChunk),
        resolver_(client_.get_executor()),
        upstream_(client_.get_executor()) {}

  ~ProxySession() { shared_->connections->remove(id_); }

  void start() {
    std::weak_ptr<ProxySession> weak = shared_from_this();
    id_ = shared_->connections->add([weak] {
      if (auto self = weak.lock()) self->close();
    });
    parser_.header_limit(kHeaderLimit);
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());  // streamed through, never held
    client_.expires_after(shared_->limits.headerTimeout);
    http::async_read_header(client_, buffer_, parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    resolver_.cancel();
    client_.socket().close(ec);
    upstream_.socket().close(ec);
  }

 private:
  void onHeader(error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit) return fail(431, "request header too large");
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return fail(400, "malformed request");
      }
      return close();
    }
    auto& request = parser_.get();
    std::optional<Destination> destination;
    if (request.method() == http::verb::connect) {
      tunnel_ = true;
      destination = parseAuthority(request.target(), {});
      if (!destination) return fail(400, "CONNECT needs host:port");
    } else {
      destination = parseAbsoluteHttp(request.target());
      if (!destination) return fail(400, "this is a proxy: send an absolute http:// URI or CONNECT");
      request.target(destination->path);
      dropHopByHop(request.base());
      request.set(http::field::host, destination->authority);
      request.set(http::field::connection, "close");
    }
    destination_ = std::move(*destination);
    resolver_.async_resolve(destination_.host, destination_.port,
                            [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                              self->onResolved(ec, std::move(results));
                            });
  }

  void onResolved(error_code ec, tcp::resolver::results_type results) {
    if (closed_) return;
    if (ec) return fail(502, "cannot resolve " + destination_.host);
    for (const auto& entry : results) {
      const auto endpoint = entry.endpoint();
      if (endpoint.port() == shared_->port && isLoopback(endpoint.address())) {
        return fail(508, "that is this proxy");
      }
    }
    upstream_.expires_after(shared_->limits.connectTimeout);
    upstream_.async_connect(
        results, [self = shared_from_this()](error_code ec, const tcp::endpoint&) { self->onConnected(ec); });
  }

  void onConnected(error_code ec) {
    if (closed_) return;
    if (ec == beast::error::timeout)
      return fail(504, "connecting to " + destination_.authority + " timed out");
    if (ec) return fail(502, "cannot connect to " + destination_.authority + ": " + ec.message());
    upstream_.expires_never();
    error_code ignored;
    upstream_.socket().set_option(tcp::no_delay(true), ignored);
    if (tunnel_) {
      established_.emplace(http::status::ok, parser_.get().version());
      established_->reason("Connection established");
      client_.expires_after(shared_->limits.connectTimeout);
      http::async_write(client_, *established_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->close();
        self->handOver(true);
      });
      return;
    }
    serializer_.emplace(parser_.get());
    upstream_.expires_after(shared_->limits.relayIdle);
    http::async_write_header(upstream_, *serializer_,
                             [self = shared_from_this()](error_code ec, std::size_t) {
                               if (ec)
                                 return self->fail(502, "cannot send to " + self->destination_.authority);
                               self->relayBody();
                             });
  }

  // Moves the request body through a fixed buffer, chunk by chunk.
  void relayBody() {
    if (parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = nullptr;
      body.size = 0;
      body.more = false;
      return writeChunk();
    }
    auto& body = parser_.get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    client_.expires_after(shared_->limits.relayIdle);
    http::async_read(client_, buffer_, parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->close();
      auto& body = self->parser_.get().body();
      body.size = self->chunk_.size() - body.size;
      body.data = self->chunk_.data();
      body.more = !self->parser_.is_done();
      self->writeChunk();
    });
  }

  void writeChunk() {
    upstream_.expires_after(shared_->limits.relayIdle);
    http::async_write(upstream_, *serializer_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->close();
      if (self->parser_.is_done() && self->serializer_->is_done()) return self->handOver(false);
      if (self->serializer_->is_done()) return self->close();  // nothing more to send, yet the body went on
      self->relayBody();
    });
  }

  // The request is through; the rest is bytes.
  void handOver(bool bothWays) {
    if (closed_) return;
    std::string leftover = bothWays ? beast::buffers_to_string(buffer_.data()) : std::string();
    client_.expires_never();
    upstream_.expires_never();
    TunnelOptions options;
    options.bothWays = bothWays;
    options.idleLimit = bothWays ? shared_->limits.tunnelIdle : shared_->limits.relayIdle;
    closed_ = true;  // the tunnel owns the sockets from here
    startTunnel(client_.release_socket(), upstream_.release_socket(), std::move(leftover),
                shared_->connections, options);
  }

  void fail(int status, const std::string& why) {
    if (closed_) return;
    error_code ignored;
    upstream_.socket().close(ignored);
    reply_.emplace(static_cast<http::status>(status), 11);
    reply_->set(http::field::server, "veldwayd");
    reply_->set(http::field::content_type, "text/plain; charset=utf-8");
    reply_->set(http::field::connection, "close");
    reply_->body() = "veldwayd: " + why + "\n";
    reply_->prepare_payload();
    client_.expires_after(shared_->limits.connectTimeout);
    http::async_write(client_, *reply_, [self = shared_from_this()](error_code, std::size_t) {
      error_code ignored;
      self->client_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->client_.expires_after(std::chrono::seconds(1));
      self->drain();
    });
  }

  // After an error reply: read and drop what the client still sends, so
  // that closing does not reset the connection under the reply.
  void drain() {
    client_.async_read_some(asio::buffer(shared_->discard),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > 256 * 1024) return self->close();
                              self->drain();
                            });
  }

  beast::tcp_stream client_;
  std::shared_ptr<ForwardProxy::Shared> shared_;
  beast::flat_buffer buffer_;
  http::request_parser<http::buffer_body> parser_;
  tcp::resolver resolver_;
  beast::tcp_stream upstream_;
  Destination destination_;
  bool tunnel_ = false;
  bool closed_ = false;
  std::size_t drained_ = 0;
  std::array<char, kBodyChunk> chunk_{};
  std::optional<http::request_serializer<http::buffer_body>> serializer_;
  std::optional<http::response<http::empty_body>> established_;
  std::optional<http::response<http::string_body>> reply_;
  ConnectionRegistry::Id id_ = 0;
};

bool isTransient(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

}  // namespace

ForwardProxy::ForwardProxy(asio::io_context& io, Log& log, Limits limits)
    : io_(io), acceptor_(io), retryTimer_(io), shared_(std::make_shared<Shared>(Shared{log, limits})) {}

ForwardProxy::~ForwardProxy() { stop(); }

std::optional<std::uint16_t> ForwardProxy::listen(PortRange range, std::uint16_t preferred,
                                                  std::string& error) {
  auto port = listenOnFirstFree(acceptor_, range, preferred, error);
  if (port) shared_->port = *port;
  return port;
}

std::uint16_t ForwardProxy::port() const { return shared_->port; }
std::size_t ForwardProxy::connectionCount() const { return shared_->connections->size(); }

void ForwardProxy::start(std::function<void(const std::string&)> listenerFailed) {
  listenerFailed_ = std::move(listenerFailed);
  accepting_ = acceptor_.is_open();
  if (accepting_) accept();
}

void ForwardProxy::accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !accepting_) return;
    if (ec) {
      if (isTransient(ec)) {
        shared_->log.line("engine: accept failed for now: " + ec.message());
        retryTimer_.expires_after(std::chrono::milliseconds(100));
        retryTimer_.async_wait([this](error_code waitEc) {
          if (!waitEc && accepting_) accept();
        });
        return;
      }
      accepting_ = false;
      error_code ignored;
      acceptor_.close(ignored);
      if (listenerFailed_) listenerFailed_(ec.message());
      return;
    }
    if (shared_->connections->size() >= shared_->limits.maxConnections) {
      error_code ignored;
      socket.close(ignored);
    } else {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<ProxySession>(std::move(socket), shared_)->start();
    }
    accept();
  });
}

void ForwardProxy::stop() {
  accepting_ = false;
  error_code ec;
  acceptor_.close(ec);
  retryTimer_.cancel();
  shared_->connections->closeAll();
}

}  // namespace vw::helperd
