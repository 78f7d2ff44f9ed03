#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helperd/base/log.h"
#include "helperd/engine/routing/destination_policy.h"
#include "helperd/engine/routing/routing.h"
#include "helperd/net/connection_registry.h"
#include "helperd/net/listener.h"
#include "helperd/net/port_range.h"

namespace vw::helperd {

class Log;

// What the forward proxy asks of the engine around it: where a host goes,
// where it may connect, the PAC script, and the counters to keep. Each
// event thread of the proxy has hooks of its own, called on that thread
// only; what they share with the other threads' hooks is theirs to guard.
class ProxyHooks {
 public:
  virtual ~ProxyHooks() = default;
  virtual RouteDecision route(std::string_view host) = 0;
  virtual std::shared_ptr<const DestinationPolicy> policy() = 0;
  virtual std::string pacScript(std::uint16_t port) = 0;
  virtual void pacServed(std::uint16_t port) = 0;
  // A request or tunnel for `route` came in on `port`.
  virtual void started(const RouteDecision& route, std::uint16_t port) = 0;
  // Its connection is open (through the provider, when it has one).
  virtual void connected(const RouteDecision& route) = 0;
  // It failed; `upstreamFault` when the provider's way out is to blame.
  virtual void failed(const RouteDecision& route, const std::string& why, bool upstreamFault) = 0;
  virtual void carried(const std::string& site, std::uint64_t sent, std::uint64_t received) = 0;
  // The engine's own round trip: a CONNECT carrying this token goes to the
  // control port, the one destination the policy would refuse.
  virtual bool isSelfCheck(std::string_view token) = 0;
  virtual std::uint16_t controlPort() = 0;
};

// The header the self-check's CONNECT carries its token in.
inline constexpr std::string_view kSelfCheckHeader = "X-Veldway-Self-Check";

// The engine's local proxy on 127.0.0.1, for browsers and any other client:
//  - CONNECT host:port opens a tunnel (every https site goes this way);
//  - absolute-form requests (GET http://host/path) are forwarded with the
//    target made origin-form (or kept absolute for an HTTP upstream) and
//    hop-by-hop headers dropped; the client's connection stays open for
//    its next request; bodies are streamed, not buffered; a body framed
//    ambiguously is refused (400), one that ends with the origin's close
//    ends the client's connection too (see http_rules.h);
//  - a SOCKS5 client (no authentication; CONNECT) is told apart by its
//    first byte;
//  - GET /proxy.pac serves the PAC script, under the control interface's
//    Host rules.
// Each request is routed by ProxyHooks::route: direct, through its
// provider's upstream, or refused (502 with a short page naming the site
// and the kind of failure; a SOCKS5 refusal) -- a chosen site never falls
// back to direct.
//
// The sessions may run on several event threads ("lanes"): each lane
// accepts from the one listening socket when it is free, and the connection
// stays on that lane. Admission (the connection limit and every client's
// fair share of it) is decided there, over the one registry all lanes
// share. The methods are called on the thread of the io_context the proxy
// is made with; the lanes must keep running until stop() has returned.
class ForwardProxy {
 public:
  struct Lane {
    boost::asio::io_context* io;
    std::shared_ptr<ProxyHooks> hooks;
  };

  struct Limits {
    std::size_t maxConnections = 1024;
    std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(60);
    std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration relayIdle = std::chrono::minutes(2);
    std::chrono::steady_clock::duration tunnelIdle = std::chrono::minutes(10);
  };

  // Sessions on the listener's own thread.
  ForwardProxy(boost::asio::io_context& io, Log& log, Limits limits, std::shared_ptr<ProxyHooks> hooks);
  // Sessions on `lanes`; `io` is the thread the proxy is used on.
  ForwardProxy(boost::asio::io_context& io, Log& log, Limits limits, std::vector<Lane> lanes);
  ~ForwardProxy();

  std::optional<std::uint16_t> listen(PortRange range, std::uint16_t preferred, std::string& error);
  // Accepts connections until stop(). `listenerFailed` is called (once) when
  // the listener fails for good; it must not destroy the proxy.
  void start(std::function<void(const std::string&)> listenerFailed);
  // Closes the listener and every connection through it.
  void stop();
  // Closes the listener only; connections through it go on until they end.
  void stopAccepting();

  std::uint16_t port() const;
  bool accepting() const { return listener_.accepting(); }
  // Safe from any thread.
  std::size_t connectionCount() const;
  // Closes the tunnels and client connections, and the idle connections
  // towards origins, whose route `stale` says the routing no longer gives;
  // each on its own lane's thread, so `stale` must be safe to call on any
  // of them. How many connections it closed (the idle ones of other lanes
  // are dropped there, and not counted).
  std::size_t closeRerouted(std::function<bool(const ConnectionRoute&)> stale);
  // Ends the reads and writes whose time limit has passed as of `now`, on
  // each lane's thread (at once on the caller's own). Every lane does this
  // by itself each second; tests call it to see minutes pass at once.
  void checkDeadlines(std::chrono::steady_clock::time_point now);

  struct Shared;

 private:
  // Lets go of every lane's idle upstream connections, for good.
  void clearIdle();

  std::shared_ptr<Shared> shared_;  // the first lane's; the registry, log and limits are every lane's
  std::vector<std::shared_ptr<Shared>> lanes_;
  Listener listener_;
};

}  // namespace vw::helperd
