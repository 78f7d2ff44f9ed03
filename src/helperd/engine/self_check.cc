/*
 * Runs one self-check through the local proxy as a chain of asynchronous steps on one TCP stream.
 * It connects to the proxy port and sends CONNECT to the control port with the token header. It
 * then reads the reply header, sends GET /status inside the tunnel, reads the JSON body and
 * compares its app and pid. Each handler captures a shared_ptr, keeping the object alive until the
 * last step, and every path ends in finish, which closes the stream and calls done at most once.
 * Requests and parsers live in optional members because the asynchronous writes and reads need
 * them to outlive the calls that started them.
 */
#include "helperd/engine/self_check.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "helperd/engine/forward_proxy.h"

namespace vw::helperd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

class SelfCheck : public std::enable_shared_from_this<SelfCheck> {
 public:
  // The deadline is fixed once, at construction, so `timeout` bounds the whole sequence rather
  // than each step.
  SelfCheck(asio::io_context& io, std::uint16_t proxyPort, std::uint16_t controlPort, int expectedPid,
            std::string token, std::chrono::steady_clock::duration timeout,
            std::function<void(bool, const std::string&)> done)
      : stream_(io),
        token_(std::move(token)),
        proxyPort_(proxyPort),
        authority_("127.0.0.1:" + std::to_string(controlPort)),
        expectedPid_(expectedPid),
        deadline_(std::chrono::steady_clock::now() + timeout),
        done_(std::move(done)) {}

  void start() {
    // Each step re-arms the stream with this same absolute deadline; a step still running past it
    // fails with a timeout error that reaches finish.
    stream_.expires_at(deadline_);
    const tcp::endpoint proxy(asio::ip::make_address_v4("127.0.0.1"), proxyPort_);
    stream_.async_connect(proxy, [self = shared_from_this()](error_code ec) {
      if (ec) return self->finish(false, "cannot connect to the proxy: " + ec.message());
      self->sendConnect();
    });
  }

 private:
  void sendConnect() {
    connect_.emplace(http::verb::connect, authority_, 11);
    connect_->set(http::field::host, authority_);
    connect_->set(kSelfCheckHeader, token_);
    stream_.expires_at(deadline_);
    http::async_write(stream_, *connect_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->finish(false, "cannot send CONNECT: " + ec.message());
      self->readEstablished();
    });
  }

  void readEstablished() {
    established_.emplace();
    established_->skip(true);  // a reply to CONNECT has no body
    stream_.expires_at(deadline_);
    // Only the header is read; bytes already received past it stay in buffer_ and feed the later
    // status read, so both reads must share buffer_.
    http::async_read_header(stream_, buffer_, *established_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->finish(false, "no reply to CONNECT: " + ec.message());
                              const unsigned status = self->established_->get().result_int();
                              // Any status but 200 fails, including a refusal page from the proxy
                              // itself.
                              if (status != 200)
                                return self->finish(false, "CONNECT answered " + std::to_string(status));
                              self->sendGet();
                            });
  }

  void sendGet() {
    get_.emplace(http::verb::get, "/status", 11);
    get_->set(http::field::host, authority_);
    // Connection: close makes the server end the exchange after its reply, so nothing further is
    // expected on the tunnel.
    get_->set(http::field::connection, "close");
    stream_.expires_at(deadline_);
    http::async_write(stream_, *get_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->finish(false, "cannot send through the tunnel: " + ec.message());
      self->readStatus();
    });
  }

  void readStatus() {
    status_.emplace();
    // A status body over 1 MiB makes the read fail instead of growing without limit.
    status_->body_limit(1024 * 1024);
    stream_.expires_at(deadline_);
    http::async_read(stream_, buffer_, *status_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->finish(false, "no reply through the tunnel: " + ec.message());
      const auto& reply = self->status_->get();
      if (reply.result_int() != 200) {
        return self->finish(false,
                            "status through the tunnel answered " + std::to_string(reply.result_int()));
      }
      // Without exceptions, bad JSON parses to a discarded value, which is_object rejects, so a
      // malformed body fails the check rather than throwing.
      const auto record = nlohmann::json::parse(reply.body(), nullptr, /*allow_exceptions=*/false);
      // A missing "app" reads as "", and pid must be an integer equal to expectedPid_, so a status
      // from another process on that port is told apart.
      const bool ours = record.is_object() && record.value("app", "") == "veldway" &&
                        record.contains("pid") && record["pid"].is_number_integer() &&
                        record["pid"].get<long long>() == self->expectedPid_;
      if (!ours) return self->finish(false, "the reply through the tunnel was not this helper's status");
      self->finish(true, {});
    });
  }

  void finish(bool ok, const std::string& why) {
    error_code ignored;
    // Shutdown errors are ignored because the stream may already be closed, for instance after the
    // deadline.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    // done_ is moved out before the call, so any later finish finds nothing to call.
    if (auto done = std::move(done_)) done(ok, why);
    // A moved-from std::function is not guaranteed to be empty; resetting it explicitly keeps the
    // at-most-once rule.
    done_ = nullptr;
  }

  beast::tcp_stream stream_;
  std::string token_;
  std::uint16_t proxyPort_;
  std::string authority_;
  int expectedPid_;
  std::chrono::steady_clock::time_point deadline_;
  std::function<void(bool, const std::string&)> done_;
  beast::flat_buffer buffer_;
  std::optional<http::request<http::empty_body>> connect_;
  std::optional<http::response_parser<http::empty_body>> established_;
  std::optional<http::request<http::empty_body>> get_;
  std::optional<http::response_parser<http::string_body>> status_;
};

}  // namespace

void runSelfCheck(asio::io_context& io, std::uint16_t proxyPort, std::uint16_t controlPort, int expectedPid,
                  std::string token, std::chrono::steady_clock::duration timeout,
                  std::function<void(bool ok, const std::string& why)> done) {
  // start calls shared_from_this, so the object must be owned by a shared_ptr; after start
  // returns, only the captured handlers keep it alive.
  std::make_shared<SelfCheck>(io, proxyPort, controlPort, expectedPid, std::move(token), timeout,
                              std::move(done))
      ->start();
}

}  // namespace vw::helperd
