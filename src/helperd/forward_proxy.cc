#include "helperd/forward_proxy.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/range/iterator_range.hpp>
#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "helperd/connector.h"
#include "helperd/http_rules.h"
#include "helperd/idna.h"
#include "helperd/log.h"
#include "helperd/peer_uid.h"
#include "helperd/request_guard.h"
#include "helperd/tunnel.h"

namespace vw::helperd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Connections to an origin (or to a provider's HTTP upstream) that carried a
// plain request to its end and may carry another, kept a short while for the
// next request to the same place. A client that closes after every request
// then costs a connection on its own side only, not a second one (and a name
// look-up) towards the origin. A connection is only handed to a request with
// the same way out and destination, and only under the destination policy it
// was opened under; one the far end has closed, or that sent unasked, is
// never handed out, and neither is one whose way out the routing no longer
// gives (dropRerouted()).
//
// One pool serves every event thread of the proxy, so that a client's next
// connection finds the origin connection its last one left, whichever
// thread it lands on. An idle connection stays registered with the event
// loop of the thread that parked it: taken again on that thread (the one
// preferred) it goes on as it is, and only a connection taken by another
// thread leaves its loop and joins the taker's. The lock guards the lists
// only; nothing under it waits for the network.
class IdleUpstreams : public std::enable_shared_from_this<IdleUpstreams> {
 public:
  static constexpr std::size_t kPerDestination = 32;
  static constexpr std::size_t kTotal = 128;
  static constexpr std::chrono::seconds kIdleLimit{15};

  // The sweep of connections idle too long runs on `sweeper`.
  explicit IdleUpstreams(asio::any_io_executor sweeper) : sweep_(std::move(sweeper)) {}
  ~IdleUpstreams() { clear(); }

  // `socket` belongs to the event loop `io`, the caller's.
  void park(const std::string& key, ConnectionRoute route, std::shared_ptr<const DestinationPolicy> policy,
            tcp::socket socket, asio::io_context& io) {
    std::unique_lock lock(mutex_);
    auto& list = idle_[key];
    if (closed_ || total_ >= kTotal || list.size() >= kPerDestination || !socket.is_open()) {
      if (list.empty()) idle_.erase(key);
      lock.unlock();
      error_code ignored;
      socket.close(ignored);
      return;
    }
    list.push_back(
        Entry{std::move(socket), &io, std::move(route), std::move(policy), std::chrono::steady_clock::now()});
    ++total_;
    const bool arm = !sweeping_;
    sweeping_ = true;
    lock.unlock();
    if (arm) {
      asio::post(sweep_.get_executor(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->armSweep();
      });
    }
  }

  // An idle connection to `key` opened under `policy`, joined to `io` (the caller's).
  std::optional<tcp::socket> take(const std::string& key, const DestinationPolicy* policy,
                                  asio::io_context& io) {
    std::vector<tcp::socket> useless;
    std::optional<Entry> found;
    {
      const std::lock_guard lock(mutex_);
      const auto it = idle_.find(key);
      if (it == idle_.end()) return std::nullopt;
      auto& list = it->second;
      const auto oldest = std::chrono::steady_clock::now() - kIdleLimit;
      // Too old or opened under another policy: useless for good.
      for (auto entry = list.begin(); entry != list.end();) {
        if (entry->policy.get() == policy && entry->since >= oldest) {
          ++entry;
          continue;
        }
        useless.push_back(std::move(entry->socket));
        entry = list.erase(entry);
        --total_;
      }
      while (!list.empty() && !found) {
        // The most recent of this thread's, else the most recent of all: the
        // likeliest to be alive.
        auto pick = std::prev(list.end());
        for (auto entry = list.rbegin(); entry != list.rend(); ++entry) {
          if (entry->io == &io) {
            pick = std::prev(entry.base());
            break;
          }
        }
        Entry entry = std::move(*pick);
        list.erase(pick);
        --total_;
        if (quiet(entry.socket.native_handle())) {
          found = std::move(entry);
        } else {
          useless.push_back(std::move(entry.socket));
        }
      }
      if (list.empty()) idle_.erase(it);
    }
    useless.clear();
    if (!found) return std::nullopt;
    if (found->io == &io) return std::move(found->socket);
    error_code ec;
    const tcp protocol = found->socket.local_endpoint(ec).protocol();
    if (ec) return std::nullopt;
    const int fd = found->socket.release(ec);
    if (ec) return std::nullopt;
    tcp::socket socket(io);
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return std::nullopt;
    }
    return socket;
  }

  // Closes every idle connection, for good.
  void clear() {
    std::vector<tcp::socket> closing;
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& [key, list] : idle_) {
        for (auto& entry : list) closing.push_back(std::move(entry.socket));
      }
      idle_.clear();
      total_ = 0;
    }
  }

  // Closes the idle connections whose route `stale` rejects; how many.
  std::size_t dropRerouted(const std::function<bool(const ConnectionRoute&)>& stale) {
    std::vector<tcp::socket> closing;
    {
      const std::lock_guard lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        for (auto entry = list.begin(); entry != list.end();) {
          if (!stale(entry->route)) {
            ++entry;
            continue;
          }
          closing.push_back(std::move(entry->socket));
          entry = list.erase(entry);
          --total_;
        }
        it = list.empty() ? idle_.erase(it) : std::next(it);
      }
    }
    return closing.size();
  }

 private:
  // The socket is closed wherever the entry goes: no operation waits on an
  // idle one, so any thread may close it.
  struct Entry {
    tcp::socket socket;
    asio::io_context* io;  // whose event loop the socket is registered with
    ConnectionRoute route;
    std::shared_ptr<const DestinationPolicy> policy;
    std::chrono::steady_clock::time_point since;
  };

  // Nothing to read and no hang-up: anything readable on an idle connection
  // -- the far end closing, or bytes nobody asked for -- makes it useless
  // for the next request.
  static bool quiet(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // On the sweeper's thread only.
  void armSweep() {
    sweep_.expires_after(kIdleLimit);
    sweep_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      std::vector<tcp::socket> closing;
      bool again = false;
      {
        const std::lock_guard lock(self->mutex_);
        const auto oldest = std::chrono::steady_clock::now() - kIdleLimit;
        for (auto it = self->idle_.begin(); it != self->idle_.end();) {
          auto& list = it->second;
          // Dead ones go too, so that a quiet engine holds no closed connections.
          for (auto entry = list.begin(); entry != list.end();) {
            if (ec || (entry->since >= oldest && quiet(entry->socket.native_handle()))) {
              ++entry;
              continue;
            }
            closing.push_back(std::move(entry->socket));
            entry = list.erase(entry);
            --self->total_;
          }
          it = list.empty() ? self->idle_.erase(it) : std::next(it);
        }
        again = !ec && !self->closed_ && self->total_ > 0;
        self->sweeping_ = again;
      }
      if (again) self->armSweep();
    });
  }

  std::mutex mutex_;
  std::map<std::string, std::deque<Entry>> idle_;
  std::size_t total_ = 0;
  asio::steady_timer sweep_;
  bool sweeping_ = false;
  bool closed_ = false;
};

}  // namespace

// What the sessions of one lane share: their thread's hooks and idle
// upstream connections, and the registry of all lanes.
struct ForwardProxy::Shared {
  Log& log;
  Limits limits;
  std::shared_ptr<ProxyHooks> hooks;
  asio::io_context& io;
  ConnectionRegistryPtr connections;
  std::uint16_t port = 0;
  std::array<char, 4096> discard{};
  std::shared_ptr<IdleUpstreams> idleUpstreams = nullptr;
};

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyChunk = 16 * 1024;
constexpr std::size_t kSocksHandshakeLimit = 600;

// Headers that describe one connection, not the message; a proxy drops them.
// One pass over the fields: this runs for every message relayed.
template <bool isRequest>
void dropHopByHop(http::header<isRequest>& header) {
  std::vector<std::string> listed;
  for (const auto& field : boost::make_iterator_range(header.equal_range(http::field::connection))) {
    for (const auto& token : http::token_list(field.value())) {
      // Framing is the serializer's business: keep what it needs.
      if (!beast::iequals(token, "transfer-encoding") && !beast::iequals(token, "content-length"))
        listed.emplace_back(token);
    }
  }
  for (auto it = header.begin(); it != header.end();) {
    bool drop = false;
    switch (it->name()) {
      case http::field::connection:
      case http::field::keep_alive:
      case http::field::proxy_connection:
      case http::field::proxy_authorization:
      case http::field::proxy_authenticate:
      case http::field::te:
      case http::field::trailer:
      case http::field::upgrade:
        drop = true;
        break;
      default:
        for (const auto& name : listed) drop = drop || beast::iequals(it->name_string(), name);
    }
    it = drop ? header.erase(it) : std::next(it);
  }
}

// A message's header as the serializer sends it, in one piece: a message
// whose body is already at hand (or that has none) then leaves in one plain
// write, without the serializer's bookkeeping per buffer.
template <bool isRequest>
void headerText(const http::header<isRequest>& header, std::string& out) {
  const auto append = [&out](const http::fields::writer& writer) {
    const auto buffers = writer.get();
    for (const auto part : beast::buffers_range_ref(buffers))
      out.append(static_cast<const char*>(part.data()), part.size());
  };
  out.clear();
  if constexpr (isRequest) {
    append(http::fields::writer(header, header.version(), header.method()));
  } else {
    append(http::fields::writer(header, header.version(), header.result_int()));
  }
}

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

// Who a connection is from, as far as the engine can tell: only this
// user's processes get in, so the peer's address is what sets one client
// apart from another when the slots run short. The address's bytes serve as
// the key: they are only ever compared.
std::string clientOf(const tcp::endpoint& peer) {
  const auto bytes = [](const auto& array) {
    return std::string(reinterpret_cast<const char*>(array.data()), array.size());
  };
  const auto address = peer.address();
  return address.is_v4() ? bytes(address.to_v4().to_bytes()) : bytes(address.to_v6().to_bytes());
}

class ProxySession : public std::enable_shared_from_this<ProxySession> {
 public:
  ProxySession(tcp::socket client, std::shared_ptr<ForwardProxy::Shared> shared)
      : client_(std::move(client)), shared_(std::move(shared)), buffer_(kHeaderLimit + kBodyChunk) {}

  ~ProxySession() { shared_->connections->remove(id_); }

  // Takes a slot in the registry, on the listener's thread: admission
  // counts it at once, whichever lane it runs on.
  void enlist(std::string client) {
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

  void start() {
    client_.expires_after(shared_->limits.headerTimeout);
    // The first byte tells SOCKS5 (version 5) from HTTP (a method's letter).
    client_.async_read_some(
        buffer_.prepare(kSocksHandshakeLimit), [self = shared_from_this()](error_code ec, std::size_t n) {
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
  void close() {
    if (closed_) return;
    closed_ = true;
    if (auto connector = std::move(connector_)) connector->cancel();
    error_code ec;
    client_.socket().close(ec);
    releaseUpstream();
  }

 private:
  enum class Mode { Http, Connect, Socks };

  // --- HTTP ---------------------------------------------------------------

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // streamed through, never held
    client_.expires_after(shared_->limits.headerTimeout);
    http::async_read_header(client_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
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
    if (const auto path = allowedPath(target, shared_->port); path && *path == "/proxy.pac")
      return servePac();
    auto absolute = parseAbsoluteHttp(target);
    if (!absolute) return reply(400, "this is a proxy: send an absolute http:// URI or CONNECT");
    target_ = std::move(absolute->target);
    hostHeader_ = std::move(absolute->hostHeader);
    originForm_ = std::move(absolute->originForm);
    keepAlive_ = request.keep_alive();
    dispatch();
  }

  void servePac() {
    const auto& request = parser_->get();
    const bool hostOk = request.count(http::field::host) == 1 &&
                        isAllowedAuthority(request[http::field::host], shared_->port);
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

  // --- SOCKS5 ---------------------------------------------------------------

  std::span<const std::uint8_t> received() const {
    return {static_cast<const std::uint8_t*>(buffer_.data().data()), buffer_.size()};
  }

  // Reads more of the handshake, then calls `next` again.
  void readSocks(void (ProxySession::*next)()) {
    if (buffer_.size() >= kSocksHandshakeLimit) return close();
    client_.expires_after(shared_->limits.headerTimeout);
    client_.async_read_some(buffer_.prepare(kSocksHandshakeLimit - buffer_.size()),
                            [self = shared_from_this(), next](error_code ec, std::size_t n) {
                              if (ec || self->closed_) return self->close();
                              self->buffer_.commit(n);
                              ((*self).*next)();
                            });
  }

  void writeSocks(std::vector<std::uint8_t> bytes, void (ProxySession::*next)()) {
    socksOut_ = std::move(bytes);
    client_.expires_after(shared_->limits.connectTimeout);
    asio::async_write(client_, asio::buffer(socksOut_),
                      [self = shared_from_this(), next](error_code ec, std::size_t) {
                        if (ec || self->closed_) return self->close();
                        ((*self).*next)();
                      });
  }

  void socksGreeting() {
    mode_ = Mode::Socks;
    const SocksGreeting g = parseSocksGreeting(received());
    if (g.state == ParseState::NeedMore) return readSocks(&ProxySession::socksGreeting);
    if (g.state == ParseState::Bad) return close();
    buffer_.consume(g.consumed);
    // Who may use the engine is decided by the connection's owner, not by a
    // password: only "no authentication" is offered.
    if (std::find(g.methods.begin(), g.methods.end(), kSocksNoAuth) == g.methods.end()) {
      return writeSocks({kSocksVersion, kSocksNoAcceptable}, &ProxySession::closeAfterReply);
    }
    writeSocks({kSocksVersion, kSocksNoAuth}, &ProxySession::socksRequest);
  }

  void socksRequest() {
    const SocksRequest r = parseSocksRequest(received());
    if (r.state == ParseState::NeedMore) return readSocks(&ProxySession::socksRequest);
    if (r.state == ParseState::Bad) return writeSocks(socksReply(1), &ProxySession::closeAfterReply);
    buffer_.consume(r.consumed);
    if (r.command != 1) return writeSocks(socksReply(7), &ProxySession::closeAfterReply);
    target_ = r.target;
    dispatch();
  }

  void closeAfterReply() {
    error_code ignored;
    client_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    close();
  }

  // --- Routing and connecting ---------------------------------------------------

  void dispatch() {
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
        upstreamPolicy_ = std::move(policy);
        reusedUpstream_ = true;
        return sendRequest();
      }
    }
    connectUpstream();
  }

  void connectUpstream() {
    ConnectRequest request;
    request.upstream = route_.upstream;
    request.target = target_;
    request.tunnel = mode_ != Mode::Http;
    request.timeout = shared_->limits.connectTimeout;
    upstreamPolicy_ = shared_->hooks->policy();
    startConnecting(std::move(request), upstreamPolicy_);
  }

  void selfCheck() {
    route_ = RouteDecision{};
    selfCheck_ = true;
    ConnectRequest request;
    request.target = Target{"127.0.0.1", shared_->hooks->controlPort()};
    request.timeout = shared_->limits.connectTimeout;
    startConnecting(std::move(request), nullptr);
  }

  void startConnecting(ConnectRequest request, std::shared_ptr<const DestinationPolicy> policy) {
    connector_ = startConnect(client_.get_executor(), std::move(request), std::move(policy),
                              [self = shared_from_this()](ConnectOutcome outcome, tcp::socket socket) {
                                self->connector_.reset();
                                self->onConnected(std::move(outcome), std::move(socket));
                              });
  }

  void onConnected(ConnectOutcome outcome, tcp::socket socket) {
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
    early_ = std::move(outcome.early);
    switch (mode_) {
      case Mode::Connect:
        established_ = "HTTP/1.1 200 Connection established\r\n\r\n";
        client_.expires_after(shared_->limits.connectTimeout);
        asio::async_write(client_, asio::buffer(established_),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->handOver();
                          });
        return;
      case Mode::Socks:
        return writeSocks(socksReply(0), &ProxySession::handOver);
      case Mode::Http:
        return sendRequest();
    }
  }

  // Refuses the request in the client's protocol: an HTTP status with a
  // short page, or a SOCKS5 reply code.
  void refuse(int status, std::uint8_t socksCode, std::string why, bool namesSite = false) {
    if (mode_ == Mode::Socks) return writeSocks(socksReply(socksCode), &ProxySession::closeAfterReply);
    if (namesSite || route_.kind == RouteDecision::Kind::Refused) {
      // The site's own scripts can read this page: it names the site and the
      // kind of failure only. The provider, its address and its user name
      // stay in the status record and the log.
      std::string reason = "The connection could not be made.";
      if (route_.kind == RouteDecision::Kind::Refused) reason = "No way out is set up for it.";
      if (status == 504) reason = "The connection timed out.";
      const std::string title = route_.site + " is not reachable through Veldway";
      std::string page =
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
          "</title></head><body><h1>" + htmlEscape(title) + "</h1><p>" + htmlEscape(reason) +
          "</p><p>Veldway does not send this site directly while its way out is not working.</p>"
          "</body></html>\n";
      return reply(status, {}, "text/html; charset=utf-8", std::move(page));
    }
    reply(status, why);
  }

  // --- Plain HTTP through -------------------------------------------------------

  void sendRequest() {
    auto& request = parser_->get();
    const bool viaHttpUpstream = route_.upstream.kind == UpstreamKind::Http;
    // An HTTP upstream takes the request in absolute form, as from any client.
    request.target(viaHttpUpstream ? "http://" + hostHeader_ + originForm_ : originForm_);
    dropHopByHop(request.base());
    request.set(http::field::host, hostHeader_);
    if (viaHttpUpstream && !route_.upstream.username.empty())
      request.set(http::field::proxy_authorization, proxyAuthorization(route_.upstream));
    // The connection towards the origin is not the client's: it stays open
    // (HTTP/1.1's default) for a later request, whatever the client does.
    replyBegun_ = false;
    framedTwoWays_ = false;
    upstream_->expires_after(shared_->limits.relayIdle);
    if (parser_->is_done() && !request.chunked()) {
      // No body: the header is the whole request.
      headerText(request.base(), head_);
      asio::async_write(*upstream_, asio::buffer(head_),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (self->closed_) return;
                          if (ec)
                            return self->upstreamLost("cannot send to " + self->target_.authority(), ec);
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
  void relayRequestBody() {
    auto& body = parser_->get().body();
    if (parser_->is_done()) {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
      return writeRequestChunk();
    }
    body.data = chunk_.data();
    body.size = chunk_.size();
    client_.expires_after(shared_->limits.relayIdle);
    http::async_read_some(client_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) {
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

  void writeRequestChunk() {
    upstream_->expires_after(shared_->limits.relayIdle);
    http::async_write(*upstream_, *requestSerializer_,
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (self->closed_) return;
                        if (ec == http::error::need_buffer) ec = {};
                        if (ec) return self->upstreamLost("cannot send to " + self->target_.authority(), ec);
                        if (self->parser_->is_done() && self->requestSerializer_->is_done())
                          return self->readResponse();
                        if (self->requestSerializer_->is_done())
                          return self->close();  // nothing more to send, yet the body went on
                        self->relayRequestBody();
                      });
  }

  void readResponse() {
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
    upstream_->expires_after(shared_->limits.relayIdle);
    readResponseHeader();
  }

  // The parser frames a reply by a Content-Length that comes before a
  // Transfer-Encoding, and refuses one that comes after; the coding wins
  // either way, so the length goes before the parser sees the header.
  void readResponseHeader() {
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

  void onResponseHeader(error_code ec) {
    if (closed_) return;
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
        dropHopByHop(response.base());
        response.keep_alive(false);
        responseSerializer_.emplace(response);
        client_.expires_after(shared_->limits.relayIdle);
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
    dropHopByHop(response.base());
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
      client_.expires_after(shared_->limits.relayIdle);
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
    client_.expires_after(shared_->limits.relayIdle);
    http::async_write_header(client_, *responseSerializer_,
                             [self = shared_from_this()](error_code ec, std::size_t) {
                               if (self->closed_) return;
                               if (ec) return self->close();
                               self->relayResponseBody();
                             });
  }

  void relayResponseBody() {
    auto& body = response_->get().body();
    if (response_->is_done()) {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
      return writeResponseChunk();
    }
    body.data = chunk_.data();
    body.size = chunk_.size();
    upstream_->expires_after(shared_->limits.relayIdle);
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
                            if (body.size == 0 && !self->response_->is_done())
                              return self->relayResponseBody();
                            body.data = body.size != 0 ? self->chunk_.data() : nullptr;  // as for requests
                            body.more = !self->response_->is_done();
                            self->received_ += body.size;
                            self->writeResponseChunk();
                          });
  }

  void writeResponseChunk() {
    client_.expires_after(shared_->limits.relayIdle);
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
  void relayUntilClose() {
    if (upstreamBuffer_->size() != 0) {
      const std::size_t n = asio::buffer_copy(asio::buffer(chunk_), upstreamBuffer_->data());
      upstreamBuffer_->consume(n);
      return writeUntilClose(n);
    }
    upstream_->expires_after(shared_->limits.relayIdle);
    upstream_->async_read_some(asio::buffer(chunk_),
                               [self = shared_from_this()](error_code ec, std::size_t n) {
                                 if (self->closed_) return;
                                 if (ec == asio::error::eof) return self->requestDone();
                                 if (ec) return self->close();
                                 self->writeUntilClose(n);
                               });
  }

  void writeUntilClose(std::size_t n) {
    received_ += n;
    client_.expires_after(shared_->limits.relayIdle);
    asio::async_write(client_, asio::buffer(chunk_.data(), n),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec || self->closed_) return self->close();
                        self->relayUntilClose();
                      });
  }

  void requestDone() {
    reportBytes();
    const bool reusable = upstreamKeepAlive_ && upstreamBuffer_ && upstreamBuffer_->size() == 0;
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

  void dropUpstream() {
    if (upstream_) {
      error_code ignored;
      upstream_->socket().close(ignored);
    }
    upstream_.reset();
    upstreamBuffer_.reset();
    upstreamKey_.clear();
    upstreamIdle_ = false;
  }

  // Lets go of the upstream connection: to the proxy's idle ones when its
  // last exchange ended cleanly, else closed.
  void releaseUpstream() {
    if (upstream_ && upstreamIdle_) {
      shared_->idleUpstreams->park(upstreamKey_, upstreamRoute_, std::move(upstreamPolicy_),
                                   upstream_->release_socket(), shared_->io);
      upstream_.reset();
    }
    upstreamPolicy_.reset();
    dropUpstream();
  }

  void upstreamLost(const std::string& why, error_code ec) {
    if (closed_) return;
    const bool replyBegun = replyBegun_ || (response_ && response_->got_some()) ||
                            (upstreamBuffer_ && upstreamBuffer_->size() != 0);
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

  void reportBytes() {
    if ((sent_ || received_) && !route_.site.empty()) shared_->hooks->carried(route_.site, sent_, received_);
    sent_ = received_ = 0;
  }

  // --- Tunnels --------------------------------------------------------------------

  // The handshake is through; the rest is bytes.
  void handOver() {
    if (closed_) return;
    std::string leftover = beast::buffers_to_string(buffer_.data());
    client_.expires_never();
    upstream_->expires_never();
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
    closed_ = true;  // the tunnel owns the sockets from here
    startTunnel(client_.release_socket(), upstream_->release_socket(), std::move(leftover),
                shared_->connections, std::move(options));
  }

  // --- Replies ----------------------------------------------------------------------

  void reply(int status, const std::string& why) {
    reply(status, {}, "text/plain; charset=utf-8", "veldwayd: " + why + "\n");
  }

  void reply(int status, std::string_view, std::string contentType, std::string body) {
    if (closed_) return;
    if (upstream_) {
      error_code ignored;
      upstream_->socket().close(ignored);
    }
    upstreamIdle_ = false;
    reply_.emplace(static_cast<http::status>(status), 11);
    reply_->set(http::field::server, "veldwayd");
    reply_->set(http::field::content_type, contentType);
    reply_->set(http::field::cache_control, "no-store");
    reply_->set(http::field::connection, "close");
    reply_->body() = std::move(body);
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
  std::optional<http::request_parser<http::buffer_body>> parser_;
  ConnectorPtr connector_;
  std::optional<beast::tcp_stream> upstream_;
  std::optional<beast::flat_buffer> upstreamBuffer_;
  std::string upstreamKey_;                                  // where upstream_ leads: way out and destination
  ConnectionRoute upstreamRoute_;                            // the same, for the routing
  std::shared_ptr<const DestinationPolicy> upstreamPolicy_;  // the policy upstream_ was opened under
  bool reusedUpstream_ = false;
  bool replyBegun_ = false;     // a reply (if only an interim one) came for the request in flight
  bool framedTwoWays_ = false;  // that reply came with Transfer-Encoding and Content-Length
  bool upstreamIdle_ = false;   // upstream_ finished its last exchange and may carry another
  bool upstreamKeepAlive_ = false;
  Mode mode_ = Mode::Http;
  Target target_;
  std::string hostHeader_;
  std::string originForm_;
  RouteDecision route_;
  bool keepAlive_ = false;
  bool selfCheck_ = false;
  bool closed_ = false;
  std::size_t drained_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::string early_;
  std::string established_;
  std::string head_;  // a header being sent in one piece
  std::vector<std::uint8_t> socksOut_;
  std::array<char, kBodyChunk> chunk_;  // not cleared: only ever read after a read filled it
  std::optional<http::request_serializer<http::buffer_body>> requestSerializer_;
  std::optional<http::response_parser<http::buffer_body>> response_;
  std::optional<http::response_serializer<http::buffer_body>> responseSerializer_;
  std::optional<http::response<http::string_body>> reply_;
  ConnectionRegistry::Id id_ = 0;
};

bool isTransient(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

}  // namespace

ForwardProxy::ForwardProxy(asio::io_context& io, Log& log, Limits limits, std::shared_ptr<ProxyHooks> hooks)
    : ForwardProxy(io, log, limits, std::vector<Lane>{Lane{&io, std::move(hooks)}}) {}

ForwardProxy::ForwardProxy(asio::io_context& io, Log& log, Limits limits, std::vector<Lane> lanes)
    : io_(io), acceptor_(io), retryTimer_(io) {
  auto connections = std::make_shared<ConnectionRegistry>();
  auto idle = std::make_shared<IdleUpstreams>(io.get_executor());
  for (auto& lane : lanes) {
    lanes_.push_back(std::make_shared<Shared>(
        Shared{log, limits, std::move(lane.hooks), *lane.io, connections, 0, {}, idle}));
  }
  shared_ = lanes_.front();
}

ForwardProxy::~ForwardProxy() { stop(); }

std::optional<std::uint16_t> ForwardProxy::listen(PortRange range, std::uint16_t preferred,
                                                  std::string& error) {
  auto port = listenOnFirstFree(acceptor_, range, preferred, error);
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

void ForwardProxy::clearIdle() { shared_->idleUpstreams->clear(); }

void ForwardProxy::start(std::function<void(const std::string&)> listenerFailed) {
  listenerFailed_ = std::move(listenerFailed);
  accepting_ = acceptor_.is_open();
  if (accepting_) accept();
}

void ForwardProxy::accept() {
  // The new connection's socket belongs to the lane whose turn it is.
  auto lane = lanes_[nextLane_];
  nextLane_ = (nextLane_ + 1) % lanes_.size();
  // The peer's address comes with the accepted connection: no look-up of it.
  acceptor_.async_accept(lane->io, acceptedFrom_, [this, lane](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !accepting_) return;
    if (ec) {
      if (isTransient(ec)) {
        acceptFailures_.failed(shared_->log, "engine: accept failed for now: " + ec.message(),
                               FailureStreak::Clock::now());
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
    acceptFailures_.succeeded(shared_->log, "engine: accepting connections");
    std::optional<uid_t> peer;
    std::string why;
    if (!peerIsOwnUser(socket.native_handle(), &peer, &why)) {
      // Another user of this machine may not use this user's way out; the
      // connection is closed before anything of it is read.
      foreignPeers_.line(
          shared_->log,
          "proxy: refused a connection " + (peer ? "from uid " + std::to_string(*peer) + ", another user"
                                                 : "whose owner is unknown (" + why + ")"),
          LogThrottle::Clock::now());
      error_code ignored;
      socket.close(ignored);
    } else if (shared_->connections->size() >= shared_->limits.maxConnections &&
               !shared_->connections->makeRoomFor(clientOf(acceptedFrom_), shared_->limits.maxConnections)) {
      // Full, and this client already holds its share.
      error_code ignored;
      socket.close(ignored);
    } else {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::string client = clientOf(acceptedFrom_);
      auto session = std::make_shared<ProxySession>(std::move(socket), lane);
      session->enlist(std::move(client));
      asio::dispatch(lane->io, [session] { session->start(); });
    }
    accept();
  });
}

void ForwardProxy::stopAccepting() {
  accepting_ = false;
  error_code ec;
  acceptor_.close(ec);
  retryTimer_.cancel();
  clearIdle();
}

void ForwardProxy::stop() {
  accepting_ = false;
  error_code ec;
  acceptor_.close(ec);
  retryTimer_.cancel();
  clearIdle();
  shared_->connections->closeAll();
}

}  // namespace vw::helperd
