/*
 * Runs small HTTP echo servers for integration tests on an address added to the test's private
 * network namespace. originAddress adds that address once and aborts unless the environment marks
 * the process as isolated; resolveInThisNamespace relies on it before bind-mounting a private
 * hosts file. EchoOrigin's Impl accepts connections on its own io_context thread. Each accepted
 * socket becomes a shared EchoSession that reads a request, answers with a JSON echo of it, and
 * reads again while the request asked for keep-alive. Destroying EchoOrigin stops the context and
 * joins the thread.
 */
#include "echo_origin.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

namespace vw::helperd::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(tcp::socket socket) : stream_(std::move(socket)) {}
  // Each request gets a fresh parser, because a beast request_parser handles one message only. A
  // body over 16 MiB fails the read, which drops the session.
  void read() {
    parser_.emplace();
    parser_->body_limit(16 * 1024 * 1024);
    // The captured shared_ptr is all that keeps the session alive between operations. Once a
    // handler returns without starting another, the session is destroyed and its socket closes.
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      self->answer();
    });
  }

 private:
  // Which connection the request came on.
  int peerPort() {
    // The error_code overload reports port 0 for an already reset socket instead of throwing.
    boost::system::error_code ec;
    const auto endpoint = stream_.socket().remote_endpoint(ec);
    return ec ? 0 : endpoint.port();
  }

  void answer() {
    const auto& request = parser_->get();
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& field : request) {
      std::string name(field.name_string());
      // Lower-casing merges names that differ only in case. A repeated header keeps only its last
      // value, since the assignment overwrites.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers[name] = std::string(field.value());
    }
    nlohmann::json echo{{"method", std::string(request.method_string())},
                        {"target", std::string(request.target())},
                        {"headers", headers},
                        {"body", request.body()},
                        {"peerPort", peerPort()}};
    // The reply copies the request's HTTP version, and prepare_payload sets Content-Length from
    // the dumped JSON.
    response_.emplace(http::status::ok, request.version());
    response_->set(http::field::content_type, "application/json");
    response_->body() = echo.dump();
    response_->keep_alive(request.keep_alive());
    response_->prepare_payload();
    http::async_write(stream_, *response_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      // A kept-alive connection reads its next request on the same socket, so peerPort stays the
      // same across those requests. Otherwise the send side is shut down and the session ends when
      // this handler returns.
      if (self->response_->keep_alive()) return self->read();
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
};

}  // namespace

const char* originAddress() {
  // A function-local static runs the lambda only on the first call, so the ip command is run once
  // per process.
  static const char* address = [] {
    const char* isolated = std::getenv("VW_ISOLATED");
    if (!isolated || std::string_view(isolated) != "1") {
      std::fprintf(stderr,
                   "origin servers need the test's own network namespace (tests/support/isolate.sh)\n");
      std::abort();
    }
    // On lo, so no interface module is needed; it is not a loopback address all the same.
    if (std::system("ip addr replace 10.77.0.1/32 dev lo") != 0) {
      std::fprintf(stderr, "cannot add the origin address 10.77.0.1 to lo\n");
      std::abort();
    }
    return "10.77.0.1";
  }();
  return address;
}

void resolveInThisNamespace(const std::vector<std::string>& names, const std::string& address) {
  originAddress();  // aborts outside a test namespace
  // Each call rewrites the whole file with the localhost lines plus only the given names.
  const char* path = "/tmp/vw-test-hosts";
  std::string text = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& name : names) text += address + " " + name + "\n";
  if (FILE* f = std::fopen(path, "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // Once /etc/hosts is already a mount point, the mount is skipped and the rewritten file shows
  // through the earlier bind.
  if (std::system("mountpoint -q /etc/hosts || mount --bind /tmp/vw-test-hosts /etc/hosts") != 0) {
    std::fprintf(stderr, "cannot give the test namespace its own /etc/hosts\n");
    std::abort();
  }
}

struct EchoOrigin::Impl {
  explicit Impl(std::uint16_t listenPort)
      : acceptor(io, tcp::endpoint(asio::ip::make_address_v4(originAddress()), listenPort)) {}
  asio::io_context io;
  tcp::acceptor acceptor;
  // This member is declared after acceptor, so it is read from the bound socket. With listenPort 0
  // it is the port the system picked.
  std::uint16_t port = acceptor.local_endpoint().port();
  std::thread thread;

  void accept() {
    // Each accepted socket goes to a new session, then accept re-arms itself. Any error ends the
    // accept loop.
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<EchoSession>(std::move(socket))->read();
      accept();
    });
  }
};

EchoOrigin::EchoOrigin(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {
  // The first accept is queued before the thread starts, so io.run has work and does not return at
  // once.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

std::string EchoOrigin::authority() const {
  return std::string(originAddress()) + ":" + std::to_string(port());
}

EchoOrigin::~EchoOrigin() {
  // stop makes run return even while sessions are open, and their pending handlers are not run.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t EchoOrigin::port() const { return impl_->port; }

}  // namespace vw::helperd::test
