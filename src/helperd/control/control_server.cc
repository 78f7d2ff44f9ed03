#include "helperd/control/control_server.h"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>
#include <unordered_map>

#include "helperd/control/control_api.h"
#include "helperd/control/request_guard.h"
#include "helperd/net/peer_uid.h"

namespace vw::helperd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

struct ControlServer::Shared : std::enable_shared_from_this<ControlServer::Shared> {
  Shared(asio::io_context& io, ControlApi& api, Log& log, Limits limits)
      : api(api), log(log), limits(limits), sweep(io) {}

  // Runs once a second while there are connections: closes the ones past
  // their deadline. An idle helper is never woken up by it.
  void armSweep() {
    if (sweeping) return;
    sweeping = true;
    sweep.expires_after(std::chrono::seconds(1));
    sweep.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->sweeping = false;
      if (ec) return;
      self->connections->closeExpired(ConnectionRegistry::Clock::now());
      if (self->connections->size() > 0) self->armSweep();
    });
  }

  ControlApi& api;
  Log& log;
  Limits limits;
  std::uint16_t port = 0;
  ConnectionRegistryPtr connections = std::make_shared<ConnectionRegistry>();
  LogThrottle refusals{20, std::chrono::minutes(1)};
  LogThrottle foreignPeers{5, std::chrono::minutes(1)};
  std::unordered_map<uid_t, std::size_t> refusedPerUid;  // open connections of other users
  std::array<char, 4096> discard{};  // lingering closes read into it and drop what they read
  asio::steady_timer sweep;
  bool sweeping = false;
};

namespace {

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kMaxLingerBytes = 256 * 1024;

// A request that is not HTTP as Beast reads it (as opposed to a connection
// that ended or timed out).
bool isMalformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  ControlSession(tcp::socket socket, std::shared_ptr<ControlServer::Shared> shared)
      : socket_(std::move(socket)), shared_(std::move(shared)), buffer_(kHeaderLimit + kMaxBodyBytes) {}

  ~ControlSession() {
    shared_->connections->remove(id_);
    if (foreignUid_) {
      auto it = shared_->refusedPerUid.find(*foreignUid_);
      if (it != shared_->refusedPerUid.end() && --it->second == 0) shared_->refusedPerUid.erase(it);
    }
  }

  void start() {
    std::weak_ptr<ControlSession> weak = shared_from_this();
    id_ = shared_->connections->add([weak] {
      if (auto self = weak.lock()) self->close();
    });
    shared_->armSweep();
    // Only the user the helper runs for may drive it; another user of this
    // machine gets a 403 before anything of the request is read.
    std::optional<uid_t> peer;
    std::string error;
    if (!peerIsOwnUser(socket_.native_handle(), &peer, &error)) {
      shared_->foreignPeers.line(shared_->log, refusedPeerLine("control", peer, error),
                                 LogThrottle::Clock::now());
      // Each refused answer holds its connection for a moment; another user
      // gets only a few of those at once.
      const uid_t key = peer.value_or(static_cast<uid_t>(-1));
      std::size_t& held = shared_->refusedPerUid[key];
      if (held >= shared_->limits.maxRefusedPerUid) return close();
      ++held;
      foreignUid_ = key;
      refuse(403, "this helper serves only the user it runs for");
      return;
    }
    readHeader();
  }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body's size is judged with the rest of the header, after the
    // checks that say who is asking.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    closeAfter(shared_->limits.idleTimeout);
    setActivity(ConnectionRegistry::Activity::Idle);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    setActivity(ConnectionRegistry::Activity::Busy);
    if (ec) {
      if (ec == http::error::header_limit) {
        refuse(431, "header too large");
      } else if (isMalformed(ec)) {
        refuse(400, "malformed request");
      } else {
        close();
      }
      return;
    }
    const auto& header = parser_->get().base();
    const auto declared = parser_->content_length();
    const Screening screening = screenRequest(
        header, shared_->port, declared ? std::optional<std::uint64_t>(*declared) : std::nullopt);
    if (screening.status != 0) {
      shared_->refusals.line(shared_->log,
                             "refused " + std::string(header.method_string()) + " " +
                                 std::string(header.target().substr(0, 200)) + ": " +
                                 std::to_string(screening.status) + " " + screening.error,
                             LogThrottle::Clock::now());
      refuse(screening.status, screening.error, screening.allow);
      return;
    }
    route_ = screening.route;
    parser_->body_limit(kMaxBodyBytes);
    if (screening.expectsContinue) {
      continue_.emplace(http::status::continue_, parser_->get().version());
      closeAfter(shared_->limits.ioTimeout);
      http::async_write(socket_, *continue_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return onBody({});  // no body (a GET), or all of it came with the header
    closeAfter(shared_->limits.ioTimeout);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(error_code ec) {
    if (ec == http::error::body_limit) return refuse(413, "body larger than 64 KiB");
    if (ec) {
      if (isMalformed(ec)) return refuse(400, "malformed request");
      return close();
    }
    keepAlive_ = parser_->get().keep_alive();
    version_ = parser_->get().version();
    body_ = std::move(parser_->get().body());
    closeAfter(shared_->limits.ioTimeout);
    // The callback keeps the session alive until the reply comes. Held by
    // the callback and not by the session itself, it goes with a reply that
    // never comes (a save still waiting when the helper stops), session and all.
    shared_->api.handle(route_, body_,
                        [self = shared_from_this()](Reply reply) { self->send(std::move(reply)); });
  }

  // One response object per connection, its constant fields set once.
  void prepare(int status, std::string body, bool keepAlive) {
    if (!response_) {
      response_.emplace();
      response_->set(http::field::server, "veldwayd");
      response_->set(http::field::content_type, "application/json");
      response_->set(http::field::cache_control, "no-store");
      response_->set("X-Content-Type-Options", "nosniff");
    }
    response_->result(static_cast<http::status>(status));
    response_->version(version_);
    response_->body() = std::move(body);
    response_->keep_alive(keepAlive);
    response_->content_length(response_->body().size());
  }

  void send(Reply reply) {
    prepare(reply.status, std::move(reply.body), keepAlive_);
    closeAfter(shared_->limits.ioTimeout);
    http::async_write(socket_, *response_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!self->response_->keep_alive()) return self->lingerAndClose();
      self->readHeader();
    });
  }

  // A refused request is answered and the connection closed, since its body
  // (if any) is never read.
  void refuse(int status, std::string_view error, std::string_view allow = {}) {
    if (parser_ && parser_->is_header_done()) version_ = parser_->get().version();
    prepare(status, errorBody(error), false);
    if (!allow.empty()) response_->set(http::field::allow, allow);
    closeAfter(shared_->limits.ioTimeout);
    setActivity(ConnectionRegistry::Activity::Finished);
    http::async_write(socket_, *response_,
                      [self = shared_from_this()](error_code, std::size_t) { self->lingerAndClose(); });
  }

  // Closing a socket with unread input makes the kernel reset the
  // connection, which can destroy the reply before the client reads it. So
  // stop sending, then read and drop what the client still sends, briefly.
  void lingerAndClose() {
    setActivity(ConnectionRegistry::Activity::Finished);
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    closeAfter(std::chrono::seconds(1));
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(shared_->discard),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kMaxLingerBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void setActivity(ConnectionRegistry::Activity activity) {
    shared_->connections->setActivity(id_, activity, ConnectionRegistry::Clock::now());
  }

  // Whatever the session waits for must happen within `timeout`, or the
  // sweep closes it (which ends the pending operation).
  void closeAfter(std::chrono::steady_clock::duration timeout) {
    shared_->connections->setDeadline(id_, ConnectionRegistry::Clock::now() + timeout);
  }

  tcp::socket socket_;
  std::shared_ptr<ControlServer::Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response<http::empty_body>> continue_;
  std::string body_;
  Route route_ = Route::Status;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  std::size_t lingered_ = 0;
  ConnectionRegistry::Id id_ = 0;
  std::optional<uid_t> foreignUid_;
};

}  // namespace

ControlServer::ControlServer(asio::io_context& io, ControlApi& api, Log& log, Limits limits)
    : shared_(std::make_shared<Shared>(io, api, log, limits)),
      listener_(io, log, shared_->connections,
                Listener::Options{"control", limits.maxConnections, Listener::Overflow::CloseWaiting, {}}) {}

ControlServer::~ControlServer() { stop(); }

std::optional<std::uint16_t> ControlServer::listen(PortRange range, std::string& error) {
  auto port = listener_.listen(range, 0, error);
  if (port) shared_->port = *port;
  return port;
}

std::uint16_t ControlServer::port() const { return shared_->port; }

void ControlServer::start() {
  // Whose the connection is, is judged by the session: another user gets a 403.
  listener_.start([shared = shared_](tcp::socket socket, std::string) {
    std::make_shared<ControlSession>(std::move(socket), shared)->start();
  });
}

void ControlServer::stop() {
  listener_.stop();
  shared_->connections->closeAll();
  shared_->sweep.cancel();
}

}  // namespace vw::helperd
