#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

namespace vw::helperd {

// TLS to an HTTPS proxy, handed to the engine as an ordinary socket.
//
// Everything after the connector -- tunnels (which splice sockets), the
// plain-request relay and the pool of idle upstream connections -- works on
// connected sockets. Rather than teach each of them a second kind of stream,
// a TLS upstream gets a bridge: once the handshake is through and the
// proxy's certificate verified, the caller gets one end of a socket pair,
// and the bridge moves bytes between the other end and the TLS stream on the
// same executor. That costs one extra copy each way through the pair (the
// bytes pass through this process anyway, to be encrypted and decrypted);
// the engine stays as it is.
//
// The certificate is checked against the system's CA store (OpenSSL's
// default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR) and must be
// issued for `host` (a DNS name, also sent as SNI, or an IP address). On
// failure `done` gets the reason in plain words: "the proxy's certificate is
// not trusted: <why>", "the proxy's certificate is not for <host>", or
// "cannot connect to <where> over TLS: <why>".
//
// The bridge ends when both sides have finished, on any error, when the
// caller closes its end and the proxy sends nothing more for a minute, or
// when cancel() is called during the handshake. `done` is called exactly
// once, on the socket's executor, unless cancel() came first.
class TlsUpstream {
 public:
  using Done = std::function<void(std::string error, boost::asio::ip::tcp::socket plain)>;
  virtual ~TlsUpstream() = default;
  // Ends a handshake that is still running; `done` is then not called.
  virtual void cancel() = 0;
};
using TlsUpstreamPtr = std::shared_ptr<TlsUpstream>;

// `connected`: a TCP connection to the proxy; `where` names it in messages.
TlsUpstreamPtr startTlsUpstream(boost::asio::ip::tcp::socket connected, std::string host, std::string where,
                                TlsUpstream::Done done);

}  // namespace vw::helperd
