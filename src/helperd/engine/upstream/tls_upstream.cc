#include "helperd/engine/upstream/tls_upstream.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vw::helperd {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long the proxy may stay silent once the engine has closed its end.
constexpr std::chrono::seconds kLingerLimit{60};
constexpr std::size_t kChunk = 16 * 1024;

// One client context for the process: loading the CA store costs a file
// read, so it is done at the first HTTPS upstream, not per connection.
ssl::context& clientContext() {
  static ssl::context context = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ignored;  // without a store every certificate fails, with a reason
    c.set_default_verify_paths(ignored);
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return context;
}

class Bridge final : public TlsUpstream, public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(tcp::socket connected, std::string host, std::string where, Done done)
      : tls_(std::move(connected), clientContext()),
        inner_(tls_.get_executor()),
        linger_(tls_.get_executor()),
        host_(std::move(host)),
        where_(std::move(where)),
        done_(std::move(done)) {}

  void start() {
    SSL* ssl = tls_.native_handle();
    error_code notAnAddress;
    asio::ip::make_address(host_, notAnAddress);
    if (notAnAddress) {
      SSL_set_tlsext_host_name(ssl, host_.c_str());
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, host_.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str());
    }
    tls_.async_handshake(ssl::stream_base::client,
                         [self = shared_from_this()](error_code ec) { self->onHandshake(ec); });
  }

  void cancel() override {
    done_ = nullptr;
    closeAll();
  }

 private:
  void onHandshake(error_code ec) {
    if (!done_) return closeAll();
    auto done = std::move(done_);
    done_ = nullptr;
    tcp::socket plain(tls_.get_executor());
    if (ec) {
      closeAll();
      return done(handshakeError(ec), std::move(plain));
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      const std::string why = std::strerror(errno);
      closeAll();
      return done("cannot connect to " + where_ + ": " + why, std::move(plain));
    }
    error_code assignEc;
    inner_.assign(asio::local::stream_protocol(), pair[0], assignEc);
    // The engine's end is a stream socket like any TCP one for what it does
    // with it (read, write, shut down, splice, wait, close).
    if (!assignEc) plain.assign(tcp::v4(), pair[1], assignEc);
    if (assignEc) {
      if (!inner_.is_open()) ::close(pair[0]);
      if (!plain.is_open()) ::close(pair[1]);
      closeAll();
      return done("cannot connect to " + where_ + ": " + assignEc.message(),
                  tcp::socket(tls_.get_executor()));
    }
    readUp();
    readDown();
    done({}, std::move(plain));
  }

  std::string handshakeError(error_code ec) {
    const long verdict = SSL_get_verify_result(tls_.native_handle());
    if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH)
      return "the proxy's certificate is not for " + host_ + " (" + where_ + ")";
    if (verdict != X509_V_OK) {
      return std::string("the proxy's certificate is not trusted: ") +
             X509_verify_cert_error_string(verdict) + " (" + where_ + ")";
    }
    if (ec == asio::error::operation_aborted) return "cancelled";
    std::string why = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
      // OpenSSL's reason, without the library's name in brackets.
      if (const auto bracket = why.find(" ("); bracket != std::string::npos) why.resize(bracket);
    }
    return "cannot connect to " + where_ + " over TLS: " + why;
  }

  // The engine's bytes, encrypted to the proxy.
  void readUp() {
    inner_.async_read_some(asio::buffer(up_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->closed_) return;
      if (ec == asio::error::eof) return self->upDone();
      if (ec) return self->closeAll();
      asio::async_write(self->tls_, asio::buffer(self->up_.data(), n), [self](error_code ec, std::size_t) {
        if (ec || self->closed_) return self->closeAll();
        self->readUp();
      });
    });
  }

  // The proxy's bytes, decrypted for the engine.
  void readDown() {
    tls_.async_read_some(asio::buffer(down_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->closed_) return;
      // A proxy that closes without TLS's own goodbye has still finished sending.
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return self->downDone();
      if (ec) return self->closeAll();
      if (self->upFinished_) self->armLinger();
      asio::async_write(self->inner_, asio::buffer(self->down_.data(), n),
                        [self](error_code ec, std::size_t) {
                          if (ec || self->closed_) return self->closeAll();
                          self->readDown();
                        });
    });
  }

  void upDone() {
    upFinished_ = true;
    if (downFinished_) return closeAll();
    // The engine finished sending: the proxy hears it as the connection's
    // end towards it. A TLS goodbye would need the stream's reading side,
    // which the other direction is using.
    error_code ignored;
    tls_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    armLinger();
  }

  void downDone() {
    downFinished_ = true;
    if (upFinished_) return closeAll();
    error_code ignored;
    inner_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  // Once the engine is done, a proxy that keeps the connection open without
  // sending does not keep the bridge for ever.
  void armLinger() {
    linger_.expires_after(kLingerLimit);
    linger_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->closeAll();
    });
  }

  void closeAll() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    linger_.cancel();
    tls_.lowest_layer().close(ignored);
    inner_.close(ignored);
  }

  ssl::stream<tcp::socket> tls_;
  asio::local::stream_protocol::socket inner_;
  asio::steady_timer linger_;
  std::string host_;
  std::string where_;
  Done done_;
  bool closed_ = false;
  bool upFinished_ = false;
  bool downFinished_ = false;
  std::array<char, kChunk> up_{};
  std::array<char, kChunk> down_{};
};

}  // namespace

TlsUpstreamPtr startTlsUpstream(tcp::socket connected, std::string host, std::string where,
                                TlsUpstream::Done done) {
  auto bridge =
      std::make_shared<Bridge>(std::move(connected), std::move(host), std::move(where), std::move(done));
  bridge->start();
  return bridge;
}

}  // namespace vw::helperd
