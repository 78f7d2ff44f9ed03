#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helperd/base/log.h"
#include "helperd/engine/forward_proxy.h"
#include "helperd/engine/inbound/inbound.h"
#include "helperd/engine/routing/routing.h"
#include "helperd/engine/upstream/connector.h"
#include "helperd/engine/upstream/idle_upstreams.h"
#include "helperd/net/connection_registry.h"

namespace vw::helperd {

namespace proxy {
class ProxySession;

// The deadlines of one lane's sessions, looked at once a second on the
// lane's thread. A session only notes when its pending read or write must
// end: far cheaper than a timer armed and cancelled around each of them,
// for deadlines of seconds to minutes. Used on the lane's thread only.
class SessionWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kTick = std::chrono::seconds(1);

  // `lane` owns this watch; the ticks hold it weakly.
  void add(ProxySession& session, const std::shared_ptr<ForwardProxy::Shared>& lane);
  void remove(ProxySession& session);
  // Expires the sessions whose deadline lies at or before `now`.
  void check(Clock::time_point now);

 private:
  void arm(const std::shared_ptr<ForwardProxy::Shared>& lane);

  ProxySession* first_ = nullptr;  // the lane's sessions, linked through them
  std::optional<boost::asio::steady_timer> timer_;
  bool ticking_ = false;
};
}  // namespace proxy

// What the sessions of one lane share: their thread's hooks and idle
// upstream connections, and the registry of all lanes.
struct ForwardProxy::Shared {
  Log& log;
  Limits limits;
  std::shared_ptr<ProxyHooks> hooks;
  boost::asio::io_context& io;
  ConnectionRegistryPtr connections;
  std::uint16_t port = 0;
  std::array<char, 4096> discard{};
  std::shared_ptr<IdleUpstreams> idleUpstreams = nullptr;
  proxy::SessionWatch watch{};
};

namespace proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

inline constexpr std::uint32_t kHeaderLimit = 16 * 1024;
inline constexpr std::size_t kBodyChunk = 16 * 1024;
inline constexpr std::size_t kSocksHandshakeLimit = 600;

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

// One client connection of the forward proxy, from its first byte to its
// close, on its lane's thread. Its work is spread over files by what it
// does: proxy_session.cc tells the protocols apart, routes and connects,
// and refuses; request_relay.cc reads a plain request and sends it on;
// reply_relay.cc brings the reply back; connect_tunnel.cc turns the
// connection into a tunnel; socks.cc speaks the SOCKS5 handshake.
class ProxySession : public std::enable_shared_from_this<ProxySession> {
 public:
  // Made on its lane's thread, and watched there from the start.
  ProxySession(tcp::socket client, std::shared_ptr<ForwardProxy::Shared> shared)
      : client_(std::move(client)), shared_(std::move(shared)), buffer_(kHeaderLimit + kBodyChunk) {
    shared_->watch.add(*this, shared_);
  }

  ~ProxySession() {
    shared_->watch.remove(*this);
    shared_->connections->remove(id_);
  }

  // Takes a slot in the registry, on the listener's thread: admission
  // counts it at once, whichever lane it runs on.
  void enlist(std::string client);

  void start();

  // A completion already queued still runs after this: each handler that
  // goes on with the exchange looks at closed_ first, as the upstream
  // connection is gone.
  void close();

 private:
  friend class SessionWatch;
  using Clock = SessionWatch::Clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  enum class Mode { Http, Connect, Socks };

  // --- Deadlines (proxy_session.cc) -------------------------------------------

  // The client's read or write now pending must end within `limit`.
  void clientWait(Clock::duration limit) { clientDue_ = Clock::now() + limit; }
  void upstreamWait(Clock::duration limit) { upstreamDue_ = Clock::now() + limit; }
  // Called by the watch once a deadline has passed: a late client is
  // closed; a late upstream connection is closed under its pending
  // operation, which then fails as timed out.
  void expire(Clock::time_point now);
  // An upstream failure as the session reports it: one the watch caused
  // is a timeout.
  error_code upstreamError(error_code ec) const;

  // --- Routing, connecting, refusing (proxy_session.cc) -----------------------

  void dispatch();
  void connectUpstream();
  void startConnecting(ConnectRequest request, std::shared_ptr<const DestinationPolicy> policy);
  void onConnected(ConnectOutcome outcome, tcp::socket socket);
  // Refuses the request in the client's protocol: an HTTP status with a
  // short page, or a SOCKS5 reply code.
  void refuse(int status, std::uint8_t socksCode, std::string why, bool namesSite = false);
  void reply(int status, const std::string& why);
  void reply(int status, std::string_view, std::string contentType, std::string body);
  // After an error reply: read and drop what the client still sends, so
  // that closing does not reset the connection under the reply.
  void drain();
  void closeAfterReply();
  void dropUpstream();
  // Lets go of the upstream connection: to the proxy's idle ones when its
  // last exchange ended cleanly, else closed.
  void releaseUpstream();
  // Hands the upstream connection to the proxy's idle ones; the buffer of
  // what it sent stays with the session.
  void parkUpstream();
  void reportBytes();

  // --- A plain request, client to upstream (request_relay.cc) -----------------

  void readRequest();
  void onHeader(error_code ec);
  void servePac();
  void sendRequest();
  // Moves the request body through a fixed buffer, each part as it comes: a
  // read returns with what has arrived, not once the buffer is full.
  void relayRequestBody();
  void writeRequestChunk();
  void upstreamLost(const std::string& why, error_code ec);

  // --- Its reply, upstream to client (reply_relay.cc) -------------------------

  void readResponse();
  // The parser frames a reply by a Content-Length that comes before a
  // Transfer-Encoding, and refuses one that comes after; the coding wins
  // either way, so the length goes before the parser sees the header.
  void readResponseHeader();
  void onResponseHeader(error_code ec);
  void relayResponseBody();
  void writeResponseChunk();
  // The body of a reply that ends when the origin closes, passed on as it
  // comes; the client's connection ends with it.
  void relayUntilClose();
  void writeUntilClose(std::size_t n);
  void requestDone();

  // --- Tunnels (connect_tunnel.cc) --------------------------------------------

  // The engine's own round trip to the control port.
  void selfCheck();
  // The upstream said yes to a CONNECT: so is the client told.
  void confirmTunnel();
  // The handshake is through; the rest is bytes.
  void handOver();

  // --- SOCKS5 (socks.cc) ------------------------------------------------------

  std::span<const std::uint8_t> received() const;
  // Reads more of the handshake, then calls `next` again.
  void readSocks(void (ProxySession::*next)());
  void writeSocks(std::vector<std::uint8_t> bytes, void (ProxySession::*next)());
  void socksGreeting();
  void socksRequest();

  tcp::socket client_;
  std::shared_ptr<ForwardProxy::Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  ConnectorPtr connector_;
  std::optional<tcp::socket> upstream_;
  Clock::time_point clientDue_ = kNever;
  Clock::time_point upstreamDue_ = kNever;
  bool upstreamTimedOut_ = false;  // the watch closed upstream_ under its pending operation
  ProxySession* watchPrevious_ = nullptr;
  ProxySession* watchNext_ = nullptr;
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

}  // namespace proxy
}  // namespace vw::helperd
