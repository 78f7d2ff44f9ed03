#include "helperd/net/listener.h"

#include <cerrno>

#include "helperd/net/peer_uid.h"

namespace vw::helperd {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A shortage that passes: the listener waits a moment and goes on.
bool isTransient(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

}  // namespace

std::string Listener::clientOf(const tcp::endpoint& peer) {
  const auto bytes = [](const auto& array) {
    return std::string(reinterpret_cast<const char*>(array.data()), array.size());
  };
  const auto address = peer.address();
  return address.is_v4() ? bytes(address.to_v4().to_bytes()) : bytes(address.to_v6().to_bytes());
}

std::string refusedPeerLine(std::string_view server, const std::optional<uid_t>& peer,
                            const std::string& why) {
  return std::string(server) + ": refused a connection " +
         (peer ? "from uid " + std::to_string(*peer) + ", another user"
               : "whose owner is unknown (" + why + ")");
}

Listener::Listener(asio::io_context& io, Log& log, ConnectionRegistryPtr connections, Options options)
    : io_(io),
      log_(log),
      connections_(std::move(connections)),
      options_(std::move(options)),
      acceptor_(io),
      retryTimer_(io) {}

std::optional<std::uint16_t> Listener::listen(PortRange range, std::uint16_t preferred, std::string& error) {
  return listenOnFirstFree(acceptor_, range, preferred, error);
}

std::uint16_t Listener::port() const {
  error_code ec;
  const auto local = acceptor_.local_endpoint(ec);
  return ec ? 0 : local.port();
}

void Listener::start(Handler handler, Failed failed, Pick pick) {
  handler_ = std::move(handler);
  failed_ = std::move(failed);
  pick_ = std::move(pick);
  accepting_ = acceptor_.is_open();
  if (accepting_) accept();
}

void Listener::stop() {
  accepting_ = false;
  error_code ignored;
  acceptor_.close(ignored);
  retryTimer_.cancel();
}

void Listener::accept() {
  asio::io_context& target = pick_ ? pick_() : io_;
  // The peer's address comes with the accepted connection: no look-up of it.
  acceptor_.async_accept(target, acceptedFrom_, [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !accepting_) return;
    if (ec) {
      // A listener that may fail for good passes only over shortages.
      if (failed_ && !isTransient(ec)) {
        stop();
        failed_(ec.message());
        return;
      }
      // Out of descriptors and the like: wait, rather than spin on the error
      // (or on the log).
      acceptFailures_.failed(
          log_, options_.name + ": accept failed" + (failed_ ? " for now" : "") + ": " + ec.message(),
          FailureStreak::Clock::now());
      retryTimer_.expires_after(std::chrono::milliseconds(100));
      retryTimer_.async_wait([this](error_code waitEc) {
        if (!waitEc && accepting_) accept();
      });
      return;
    }
    acceptFailures_.succeeded(log_, options_.name + ": accepting connections");
    error_code ignored;
    std::string client = clientOf(acceptedFrom_);
    if (fromOtherUser(socket) || !admit(client)) {
      socket.close(ignored);
    } else {
      socket.set_option(tcp::no_delay(true), ignored);
      handler_(std::move(socket), std::move(client));
    }
    accept();
  });
}

bool Listener::fromOtherUser(tcp::socket& socket) {
  if (options_.refuseOtherUsersAs.empty()) return false;
  std::optional<uid_t> peer;
  std::string why;
  if (peerIsOwnUser(socket.native_handle(), &peer, &why)) return false;
  otherUsers_.line(log_, refusedPeerLine(options_.refuseOtherUsersAs, peer, why), LogThrottle::Clock::now());
  return true;
}

bool Listener::admit(const std::string& client) {
  const std::size_t open = connections_->size();
  const std::size_t limit = options_.maxConnections;
  if (open < limit) return true;
  if (options_.overflow == Overflow::FairShare) return connections_->makeRoomFor(client, limit);
  if (connections_->evictOne() || open < 2 * limit) return true;
  overload_.line(log_,
                 options_.name + ": " + std::to_string(open) + " connections, all busy; closed a new one",
                 LogThrottle::Clock::now());
  return false;
}

}  // namespace vw::helperd
