#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "helperd/engine/inbound/inbound.h"
#include "helperd/engine/routing/destination_policy.h"
#include "helperd/state/provider_catalog.h"

namespace vw::helperd {

// "http://host:port" or "socks5://user@host:port" (never the password), for messages.
std::string upstreamText(const Upstream& upstream);

// "Basic <base64 of user:password>" for an HTTP upstream's login, to go in
// Proxy-Authorization on CONNECT and on requests in absolute form.
std::string proxyAuthorization(const Upstream& upstream);

// Why a connection could not be opened.
enum class ConnectFailure {
  None,
  Policy,    // the destination is one the engine never connects to
  Resolve,   // the name did not resolve
  Connect,   // the destination (or the upstream) refused, did not answer, or broke the protocol
  Timeout,   // nothing within the bound
  Upstream,  // the upstream proxy works, but could not reach the destination
};

struct ConnectOutcome {
  ConnectFailure failure = ConnectFailure::None;
  std::string error;  // why, for replies and logs; empty on success
  std::string early;  // bytes the destination sent before the tunnel was handed over
  // The upstream spoke its protocol and took this client, whatever it then
  // said about the destination: it answered CONNECT (with anything but 407),
  // or agreed on a SOCKS5 way to log in and accepted the login.
  bool upstreamAccepted = false;
};

// One way out, shared by direct connections and both kinds of upstream
// proxy: opens a connection to `target` and yields the connected socket or
// the reason it failed. Through an upstream, the socket carries a tunnel to
// `target` (HTTP CONNECT, or a SOCKS5 CONNECT with the name for the upstream
// to resolve) -- unless `tunnel` is false for an HTTP upstream, which then
// yields the bare connection to the upstream, for a plain request in
// absolute form. An HTTPS proxy is spoken to inside TLS; the socket then
// stands for that TLS stream (see TlsUpstream). Direct connections apply
// `policy` to every resolved address. `done` is called exactly once, on the executor; cancel() closes
// whatever is open and makes it report a failure.
class Connector {
 public:
  using Done = std::function<void(ConnectOutcome, boost::asio::ip::tcp::socket)>;
  virtual ~Connector() = default;
  virtual void cancel() = 0;
};
using ConnectorPtr = std::shared_ptr<Connector>;

struct ConnectRequest {
  Upstream upstream;
  Target target;
  bool tunnel = true;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
};

ConnectorPtr startConnect(boost::asio::any_io_executor executor, ConnectRequest request,
                          std::shared_ptr<const DestinationPolicy> policy, Connector::Done done);

}  // namespace vw::helperd
