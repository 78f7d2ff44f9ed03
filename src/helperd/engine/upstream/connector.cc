/*
 * Opens one outbound TCP connection for a request, either directly or through an HTTP, HTTPS or
 * SOCKS5 upstream, and reports the result through the Done callback. startConnect builds an
 * Attempt and starts it. The Attempt arms its deadline, then gets endpoints from a literal
 * address, from a process-wide name cache or from the resolver. Direct endpoints are judged by the
 * destination policy before connecting, TLS is added for an HTTPS proxy, and the upstream's
 * handshake then runs as a chain of asynchronous steps. Every callback keeps the Attempt alive
 * through a shared_ptr. succeed() and fail() both empty done_ before calling it, so whichever
 * callback comes later finds done_ empty and does nothing.
 */
#include "helperd/engine/upstream/connector.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "helperd/engine/upstream/tls_upstream.h"

namespace vw::helperd {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Names resolved in the last few seconds. A page fetches many things from
// one site; without this each connection costs a look-up on the resolver's
// thread (a thread hop, and /etc/hosts read again). Only the addresses are
// kept: the destination policy judges them again on every use, so a cached
// answer never lets a request past it.
class NameCache {
 public:
  // Expiry is checked lazily: find() drops an entry it sees at or past its deadline, and store()
  // sweeps only when the map is full.
  static constexpr std::chrono::seconds kLifetime{10};
  static constexpr std::size_t kCapacity = 256;

  std::optional<std::vector<asio::ip::address>> find(const std::string& host) {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(host);
    if (it == entries_.end()) return std::nullopt;
    if (std::chrono::steady_clock::now() >= it->second.expires) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.addresses;
  }

  void store(const std::string& host, std::vector<asio::ip::address> addresses) {
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (entries_.size() >= kCapacity) {
      // When all 256 slots are taken, expired entries go first. If every entry is still live, the
      // whole map is emptied rather than one being chosen for eviction, so a full cache costs at
      // most one round of fresh look-ups.
      std::erase_if(entries_, [now](const auto& entry) { return now >= entry.second.expires; });
      if (entries_.size() >= kCapacity) entries_.clear();
    }
    // Storing a host again replaces its addresses and restarts its 10-second lifetime.
    entries_[host] = Entry{std::move(addresses), now + kLifetime};
  }

 private:
  struct Entry {
    std::vector<asio::ip::address> addresses;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// One instance, built on first use, is shared by every attempt on every thread; that sharing is
// why each member takes the mutex.
NameCache& nameCache() {
  static NameCache cache;
  return cache;
}

// Holds everything one connection attempt needs. It lives as long as some pending handler holds
// it, and it must be created through make_shared because start() calls shared_from_this().
class Attempt final : public Connector, public std::enable_shared_from_this<Attempt> {
 public:
  Attempt(asio::any_io_executor ex, ConnectRequest request, std::shared_ptr<const DestinationPolicy> policy,
          Done done)
      : request_(std::move(request)),
        policy_(std::move(policy)),
        done_(std::move(done)),
        resolver_(ex),
        socket_(ex),
        timer_(ex) {}

  void start() {
    // The deadline is armed before anything else, so it bounds resolving, connecting, TLS and the
    // upstream handshake together.
    timer_.expires_after(request_.timeout);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->fail(ConnectFailure::Timeout, "no connection within the time limit");
    });
    // Through an upstream, only the upstream's own name is resolved here; the target goes to the
    // upstream as written.
    const bool direct = request_.upstream.kind == UpstreamKind::None;
    const std::string host = direct ? request_.target.host : request_.upstream.host;
    const std::uint16_t port = direct ? request_.target.port : request_.upstream.port;
    // An address needs no resolver (whose look-ups run on a thread of their
    // own); it is still judged by the same rules, a turn of the loop later.
    error_code notAnAddress;
    const auto address = asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress) {
      // The result is posted rather than handled inline, so done never runs inside start(), before
      // startConnect has returned the ConnectorPtr to its caller.
      asio::post(socket_.get_executor(),
                 [self = shared_from_this(), direct, endpoint = tcp::endpoint(address, port)] {
                   self->onEndpoints({endpoint}, direct);
                 });
      return;
    }
    if (auto known = nameCache().find(host)) {
      std::vector<tcp::endpoint> endpoints;
      // The cache holds addresses only; the port of this request is attached on each use.
      for (const auto& a : *known) endpoints.emplace_back(a, port);
      asio::post(socket_.get_executor(),
                 [self = shared_from_this(), direct, endpoints = std::move(endpoints)] {
                   self->onEndpoints(endpoints, direct);
                 });
      return;
    }
    // The host is captured by copy so that onResolved can fill the cache under the same name that
    // was looked up.
    resolver_.async_resolve(
        host, std::to_string(port),
        [self = shared_from_this(), direct, host](error_code ec, tcp::resolver::results_type r) {
          self->onResolved(ec, std::move(r), direct, host);
        });
  }

  void cancel() override { fail(ConnectFailure::Connect, "cancelled"); }

 private:
  std::string where() const {
    return request_.upstream.kind == UpstreamKind::None ? request_.target.authority()
                                                        : "upstream " + upstreamText(request_.upstream);
  }

  void onResolved(error_code ec, tcp::resolver::results_type results, bool direct, const std::string& host) {
    // An empty done_ means a timeout or cancel() already reported, and these results are thrown
    // away.
    if (!done_) return;
    if (ec) return fail(ConnectFailure::Resolve, "cannot resolve " + where() + ": " + ec.message());
    std::vector<tcp::endpoint> endpoints;
    std::vector<asio::ip::address> addresses;
    for (const auto& entry : results) {
      endpoints.push_back(entry.endpoint());
      addresses.push_back(entry.endpoint().address());
    }
    // An empty answer is not cached, so the next attempt asks the resolver again.
    if (!addresses.empty()) nameCache().store(host, std::move(addresses));
    onEndpoints(std::move(endpoints), direct);
  }

  void onEndpoints(std::vector<tcp::endpoint> all, bool direct) {
    if (!done_) return;
    std::vector<tcp::endpoint> endpoints;
    std::string refusal;
    for (const auto& endpoint : all) {
      // Only direct endpoints are judged, and only when a policy was given; an upstream's
      // addresses are used as resolved.
      if (direct && policy_) {
        if (auto why = policy_->refusal(endpoint.address(), endpoint.port())) {
          refusal = *why;
          continue;
        }
      }
      endpoints.push_back(endpoint);
    }
    // One refused address refuses the name: a name that mixes a public and a
    // local address is how rebinding tricks start.
    if (!refusal.empty()) {
      return fail(ConnectFailure::Policy, request_.target.host + " leads to " + refusal);
    }
    // Reached only when the lookup gave no addresses at all, because any refusal already returned
    // above.
    if (endpoints.empty()) return fail(ConnectFailure::Resolve, "no address for " + where());
    // async_connect tries the endpoints in order and stops at the first one that connects.
    asio::async_connect(socket_, endpoints, [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
      self->onConnected(ec);
    });
  }

  void onConnected(error_code ec) {
    if (!done_) return;
    if (ec) return fail(ConnectFailure::Connect, "cannot connect to " + where() + ": " + ec.message());
    error_code ignored;
    // A failure to disable Nagle is ignored; the connection is used either way.
    socket_.set_option(tcp::no_delay(true), ignored);
    if (request_.upstream.tls) return startTls();
    onUpstreamOpen();
  }

  // An HTTPS proxy: what follows goes through TLS, on a socket that stands for it.
  void startTls() {
    // socket_ is moved into the TLS layer. The callback returns a plain socket that stands for the
    // TLS stream, and tls_ is reset first so it is held only while the handshake runs.
    tls_ = startTlsUpstream(std::move(socket_), request_.upstream.host, where(),
                            [self = shared_from_this()](std::string error, tcp::socket plain) {
                              self->tls_.reset();
                              if (!self->done_) return;
                              if (!error.empty())
                                return self->fail(ConnectFailure::Connect, std::move(error));
                              self->socket_ = std::move(plain);
                              self->onUpstreamOpen();
                            });
  }

  void onUpstreamOpen() {
    switch (request_.upstream.kind) {
      case UpstreamKind::None:
        return succeed();
      case UpstreamKind::Http:
        // With tunnel false, the bare connection to the HTTP upstream is the result, to carry a
        // request in absolute form.
        if (!request_.tunnel) return succeed();
        return httpConnect();
      case UpstreamKind::Socks5:
        return socksGreet();
      case UpstreamKind::Ssh:  // the helper routes through its tunnel's SOCKS5 port instead
        return fail(ConnectFailure::Connect, "an SSH server is only reached through its tunnel");
    }
  }

  // HTTP CONNECT through the upstream.
  void httpConnect() {
    const std::string authority = request_.target.authority();
    // The request-target and the Host header are both the target's host:port; 11 is Beast's code
    // for HTTP/1.1.
    connectRequest_.emplace(http::verb::connect, authority, 11);
    connectRequest_->set(http::field::host, authority);
    if (!request_.upstream.username.empty())
      connectRequest_->set(http::field::proxy_authorization, proxyAuthorization(request_.upstream));
    http::async_write(socket_, *connectRequest_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec)
        return self->fail(ConnectFailure::Connect, "cannot send to " + self->where() + ": " + ec.message());
      self->connectReply_.emplace();
      self->connectReply_->skip(true);  // a 2xx to CONNECT has no body; any other reply ends the attempt
      http::async_read_header(self->socket_, self->buffer_, *self->connectReply_,
                              [self](error_code ec, std::size_t) { self->onHttpReply(ec); });
    });
  }

  void onHttpReply(error_code ec) {
    if (!done_) return;
    if (ec) return fail(ConnectFailure::Upstream, where() + " did not answer CONNECT: " + ec.message());
    const unsigned status = connectReply_->get().result_int();
    // A refused login is the provider's fault; some proxies say so with 401.
    accepted_ = status != 407 && status != 401;
    if (status / 100 != 2) {
      return fail(ConnectFailure::Upstream, where() + " refused " + request_.target.authority() + " (" +
                                                std::to_string(status) + " " +
                                                std::string(connectReply_->get().reason()) + ")");
    }
    // A destination that speaks first may already have: those bytes are the client's.
    early_ = boost::beast::buffers_to_string(buffer_.data());
    succeed();
  }

  // SOCKS5 (RFC 1928), with user and password (RFC 1929) when given.
  void socksGreet() {
    const bool auth = !request_.upstream.username.empty();
    // Greeting: version, method count, then the methods. User and password is offered only when a
    // user name is configured.
    out_ = auth ? std::vector<std::uint8_t>{kSocksVersion, 2, kSocksNoAuth, kSocksUserPassword}
                : std::vector<std::uint8_t>{kSocksVersion, 1, kSocksNoAuth};
    // The server answers with exactly two bytes: version and chosen method.
    send([](Attempt& self) { self.readExactly(2, [](Attempt& self) { self.onSocksMethod(); }); });
  }

  void onSocksMethod() {
    const std::uint8_t method = in_[1];
    if (in_[0] != kSocksVersion) return fail(ConnectFailure::Connect, where() + " does not speak SOCKS5");
    if (method == kSocksNoAuth) {
      accepted_ = true;
      return socksConnect();
    }
    if (method == kSocksUserPassword && !request_.upstream.username.empty()) {
      const auto& u = request_.upstream.username;
      const auto& p = request_.upstream.password;
      // RFC 1929 login: subnegotiation version 1, the name length and name, then the password
      // length and password.
      out_ = {1, static_cast<std::uint8_t>(u.size())};
      out_.insert(out_.end(), u.begin(), u.end());
      out_.push_back(static_cast<std::uint8_t>(p.size()));
      out_.insert(out_.end(), p.begin(), p.end());
      return send([](Attempt& self) {
        self.readExactly(2, [](Attempt& self) {
          // In the two-byte login reply, a status byte of 0 means the login was accepted.
          if (self.in_[1] != 0)
            return self.fail(ConnectFailure::Connect, self.where() + " refused the user name and password");
          self.accepted_ = true;
          self.socksConnect();
        });
      });
    }
    // The message tells apart a server that demands a login nobody configured from one that
    // refused every method offered.
    fail(ConnectFailure::Connect,
         where() + (request_.upstream.username.empty() ? " wants a user name and password"
                                                       : " accepts none of the offered ways to log in"));
  }

  void socksConnect() {
    out_ = socksConnectRequest(request_.target);
    // socksConnectRequest yields no bytes when it cannot encode the target; the message blames a
    // host name that is too long.
    if (out_.empty()) return fail(ConnectFailure::Upstream, "the host name is too long for SOCKS5");
    send([](Attempt& self) { self.readSocksReply(); });
  }

  void readSocksReply() {
    // VER REP RSV ATYP, then as many address bytes as ATYP says.
    const std::size_t have = in_.size();
    const SocksReply reply = parseSocksReply(in_);
    if (reply.state == ParseState::Bad)
      return fail(ConnectFailure::Connect, where() + " sent a malformed SOCKS5 reply");
    if (reply.state == ParseState::Done) {
      if (reply.code != 0) {
        return fail(ConnectFailure::Upstream, where() + " would not connect to " +
                                                  request_.target.authority() + ": " +
                                                  socksReplyText(reply.code));
      }
      return succeed();
    }
    // send() leaves in_ empty, so the first pass parses nothing and asks for 5 bytes, enough for
    // the four header bytes plus the first address byte. After that, each pass reads one more byte
    // until the parse reports Done or Bad.
    const std::size_t want = have < 5 ? 5 : have + 1;
    readMore(want, [](Attempt& self) { self.readSocksReply(); });
  }

  using Step = void (*)(Attempt&);
  // out_ is a member, so the buffer stays valid until the write completes. in_ is cleared on
  // success so the next read starts from an empty buffer.
  void send(Step next) {
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), next](error_code ec, std::size_t) {
                        if (!self->done_) return;
                        if (ec)
                          return self->fail(ConnectFailure::Connect,
                                            "cannot send to " + self->where() + ": " + ec.message());
                        self->in_.clear();
                        next(*self);
                      });
  }
  void readExactly(std::size_t n, Step next) {
    in_.clear();
    readMore(n, next);
  }
  // Reads until `in_` holds `total` bytes; never more, so no tunnel byte is taken.
  void readMore(std::size_t total, Step next) {
    const std::size_t have = in_.size();
    // The resize comes before the read so that the read lands in in_ directly, after the bytes
    // already held.
    in_.resize(total);
    asio::async_read(socket_, asio::buffer(in_.data() + have, total - have),
                     [self = shared_from_this(), next](error_code ec, std::size_t) {
                       if (!self->done_) return;
                       if (ec) {
                         return self->fail(
                             ConnectFailure::Upstream,
                             self->where() + " closed during the SOCKS5 exchange: " + ec.message());
                       }
                       next(*self);
                     });
  }

  // done_ is emptied before the call, so the timer or any other pending handler that runs later
  // sees it empty. The connected socket and any early bytes move to the caller.
  void succeed() {
    if (!done_) return;
    timer_.cancel();
    auto done = std::move(done_);
    done_ = nullptr;
    done(ConnectOutcome{ConnectFailure::None, {}, std::move(early_), accepted_}, std::move(socket_));
  }

  // Everything still pending is cancelled and the socket closed. The caller receives a fresh
  // unopened socket on the same executor, so Done always gets a socket object, and accepted_ still
  // tells how far the upstream got.
  void fail(ConnectFailure failure, std::string why) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    timer_.cancel();
    resolver_.cancel();
    if (auto tls = std::move(tls_)) tls->cancel();
    error_code ignored;
    socket_.close(ignored);
    done(ConnectOutcome{failure, std::move(why), {}, accepted_}, tcp::socket(socket_.get_executor()));
  }

  ConnectRequest request_;
  std::shared_ptr<const DestinationPolicy> policy_;
  Done done_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  // The constructor argument caps this buffer at 4096 bytes, so a CONNECT reply header larger than
  // that makes the read fail.
  boost::beast::flat_buffer buffer_{4096};
  std::optional<http::request<http::empty_body>> connectRequest_;
  std::optional<http::response_parser<http::empty_body>> connectReply_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> in_;
  std::string early_;
  bool accepted_ = false;
  TlsUpstreamPtr tls_;  // while the TLS handshake with an HTTPS proxy runs
};

}  // namespace

// Base64 by hand: each 3-byte group of user:password becomes 4 characters, and a short last group
// is padded with '='. For example, a 7-byte plain text splits into groups of 3, 3 and 1 and gives
// 12 characters, the last two '='.
std::string proxyAuthorization(const Upstream& upstream) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string plain = upstream.username + ":" + upstream.password;
  std::string out = "Basic ";
  for (std::size_t i = 0; i < plain.size(); i += 3) {
    std::uint32_t chunk = static_cast<std::uint8_t>(plain[i]) << 16;
    if (i + 1 < plain.size())
      chunk |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(plain[i + 1])) << 8;
    if (i + 2 < plain.size()) chunk |= static_cast<std::uint8_t>(plain[i + 2]);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < plain.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < plain.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

std::string upstreamText(const Upstream& upstream) {
  if (upstream.kind == UpstreamKind::None) return "direct";
  // A host containing ':' is an IPv6 literal and is bracketed so the port separator stays
  // unambiguous: "::1" on port 8080 gives "[::1]:8080".
  const std::string host =
      upstream.host.find(':') != std::string::npos ? "[" + upstream.host + "]" : upstream.host;
  std::string out = upstream.kind == UpstreamKind::Socks5 ? "socks5://"
                    : upstream.tls                        ? "https://"
                                                          : "http://";
  // Only the user name is shown; the password never enters the text.
  if (!upstream.username.empty()) out += upstream.username + "@";
  return out + host + ":" + std::to_string(upstream.port);
}

ConnectorPtr startConnect(asio::any_io_executor executor, ConnectRequest request,
                          std::shared_ptr<const DestinationPolicy> policy, Connector::Done done) {
  auto attempt =
      std::make_shared<Attempt>(std::move(executor), std::move(request), std::move(policy), std::move(done));
  // Every path in start() continues asynchronously, so done never runs before this pointer reaches
  // the caller.
  attempt->start();
  return attempt;
}

}  // namespace vw::helperd
