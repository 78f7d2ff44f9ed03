/*
 * Runs one provider check as an object that owns itself: each pending handler holds a shared
 * pointer to it, so it lives until the last handler returns. A timer and a tunnel start together.
 * The tunnel's outcome, the write of a HEAD request and the read of a single reply byte follow one
 * another. Whichever ends first, the timer or that chain, reports through finish(), which lets
 * only the first report through.
 */
#include "helperd/provider_probe.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "helperd/connector.h"

namespace vw::helperd {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

class ProviderCheck : public std::enable_shared_from_this<ProviderCheck> {
 public:
  ProviderCheck(asio::any_io_executor ex, Upstream upstream, Target target,
                std::chrono::steady_clock::duration timeout,
                std::function<void(bool, const std::string&)> done)
      : upstream_(std::move(upstream)),
        target_(std::move(target)),
        timeout_(timeout),
        done_(std::move(done)),
        socket_(ex),
        timer_(ex) {}

  void start() {
    timer_.expires_after(timeout_);
    // When finish() cancels the timer, the wait ends with an error and is ignored; only a real
    // expiry fails the check.
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec)
        self->finish(false, "no reply through " + upstreamText(self->upstream_) + " within the time limit");
    });
    ConnectRequest request{upstream_, target_, true, timeout_};
    connector_ = startConnect(socket_.get_executor(), std::move(request), nullptr,
                              [self = shared_from_this()](ConnectOutcome outcome, tcp::socket socket) {
                                // Dropping the connector here keeps finish() from cancelling a
                                // connect that has already ended.
                                self->connector_.reset();
                                if (outcome.failure != ConnectFailure::None)
                                  return self->finish(false, outcome.error);
                                self->socket_ = std::move(socket);
                                // Bytes the tunnel already carried back count as the reply, so no
                                // request is sent.
                                if (!outcome.early.empty()) return self->finish(true, {});
                                self->ask();
                              });
  }

 private:
  void ask() {
    // Connection: close asks the site to end after its reply; only the first byte of that reply is
    // read.
    request_ = "HEAD / HTTP/1.1\r\nHost: " + target_.authority() + "\r\nConnection: close\r\n\r\n";
    asio::async_write(
        socket_, asio::buffer(request_), [self = shared_from_this()](error_code ec, std::size_t) {
          if (ec)
            return self->finish(false,
                                "cannot send through " + upstreamText(self->upstream_) + ": " + ec.message());
          // A read of zero bytes, the far end closing with nothing said, fails the check just as
          // an error does.
          self->socket_.async_read_some(asio::buffer(self->byte_), [self](error_code ec, std::size_t n) {
            if (ec || n == 0) {
              return self->finish(false, "no reply from " + self->target_.authority() + " through " +
                                             upstreamText(self->upstream_) +
                                             (ec ? ": " + ec.message() : std::string()));
            }
            self->finish(true, {});
          });
        });
  }

  void finish(bool ok, const std::string& why) {
    // The callback is moved out and cleared before anything else, so any later report, such as the
    // timer after a failed write, finds it empty and stops here.
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    timer_.cancel();
    if (auto connector = std::move(connector_)) connector->cancel();
    error_code ignored;
    socket_.close(ignored);
    done(ok, why);
  }

  Upstream upstream_;
  Target target_;
  std::chrono::steady_clock::duration timeout_;
  std::function<void(bool, const std::string&)> done_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  ConnectorPtr connector_;
  std::string request_;
  std::array<char, 1> byte_{};
};

}  // namespace

void runProviderCheck(asio::any_io_executor executor, Upstream upstream, Target target,
                      std::chrono::steady_clock::duration timeout,
                      std::function<void(bool, const std::string&)> done) {
  std::make_shared<ProviderCheck>(std::move(executor), std::move(upstream), std::move(target), timeout,
                                  std::move(done))
      ->start();
}

}  // namespace vw::helperd
