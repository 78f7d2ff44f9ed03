#include "helperd/net/listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>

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

// What every loop of one listener goes by. Loops may outlive the listener
// by a queued completion, so they hold this, not the listener.
struct Listener::Rules {
  Rules(Log& log, ConnectionRegistryPtr connections, Options options)
      : log(log), connections(std::move(connections)), options(std::move(options)) {}

  Log& log;
  ConnectionRegistryPtr connections;
  Options options;
  Failed failed;
  std::atomic<bool> accepting{false};
  tcp::endpoint local;  // the listening socket's own address
  std::vector<std::weak_ptr<AcceptLoop>> loops;  // set before any loop runs
  std::atomic<bool> failedReported{false};
  // Held from a loop's decision until its handler has taken the connection in.
  std::mutex admission;
};

// One event loop's accepting, with a handle of its own on the listening
// socket. Used on that loop's thread only.
class Listener::AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(asio::io_context& io, std::shared_ptr<Rules> rules, Handler handler)
      : io_(io), rules_(std::move(rules)), handler_(std::move(handler)), acceptor_(io), retryTimer_(io) {}

  asio::io_context& io() { return io_; }

  // Takes `fd` (a handle on the listening socket) and accepts on it.
  void open(int fd) {
    error_code ec;
    acceptor_.assign(rules_->local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail(ec);
    }
    accept();
  }

  void close() {
    error_code ignored;
    acceptor_.close(ignored);
    retryTimer_.cancel();
  }

 private:
  void accept() {
    // The peer's address comes with the accepted connection: no look-up of it.
    acceptor_.async_accept(io_, acceptedFrom_, [self = shared_from_this()](error_code ec, tcp::socket socket) {
      self->accepted(ec, std::move(socket));
    });
  }

  void accepted(error_code ec, tcp::socket socket) {
    // A completion queued before the close comes here still: it is dropped.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // A listener that may fail for good passes only over shortages.
      if (rules_->failed && !isTransient(ec)) return fail(ec);
      // Out of descriptors and the like: wait, rather than spin on the error
      // (or on the log).
      const Options& options = rules_->options;
      failures_.failed(rules_->log,
                       options.name + ": accept failed" + (rules_->failed ? " for now" : "") + ": " + ec.message(),
                       FailureStreak::Clock::now());
      retryTimer_.expires_after(std::chrono::milliseconds(100));
      retryTimer_.async_wait([self = shared_from_this()](error_code waitEc) {
        if (!waitEc && self->acceptor_.is_open()) self->accept();
      });
      return;
    }
    failures_.succeeded(rules_->log, rules_->options.name + ": accepting connections");
    error_code ignored;
    std::string client = clientOf(acceptedFrom_);
    if (fromOtherUser()) {
      socket.close(ignored);
      return accept();
    }
    // The loops decide one at a time, each until its handler has taken the
    // connection in: the decision counts only what is in the registry, so
    // together they never let in more than the limit allows. The handler
    // is short, and the lock is seldom waited for.
    {
      const std::lock_guard oneAtATime(rules_->admission);
      if (!admit(client)) {
        socket.close(ignored);
      } else {
        handler_(std::move(socket), std::move(client));
      }
    }
    accept();
  }

  // Accepting ends on every loop: a port that only some threads still
  // serve would pass for lost while it takes connections.
  void fail(const error_code& ec) {
    close();
    rules_->accepting.store(false);
    for (const auto& weak : rules_->loops) {
      if (auto other = weak.lock(); other && other.get() != this)
        asio::post(other->io(), [other] { other->close(); });
    }
    if (rules_->failed && !rules_->failedReported.exchange(true)) rules_->failed(ec.message());
  }

  bool fromOtherUser() {
    const std::string& name = rules_->options.refuseOtherUsersAs;
    if (name.empty()) return false;
    std::optional<uid_t> peer;
    std::string why;
    if (peerIsOwnUser(*rules_->local.data(), *acceptedFrom_.data(), &peer, &why)) return false;
    otherUsers_.line(rules_->log, refusedPeerLine(name, peer, why), LogThrottle::Clock::now());
    return true;
  }

  // Whether the newcomer from `client` may come in, making room if needed.
  bool admit(const std::string& client) {
    const Options& options = rules_->options;
    ConnectionRegistry& connections = *rules_->connections;
    const std::size_t open = connections.size();
    const std::size_t limit = options.maxConnections;
    if (open < limit) return true;
    if (options.overflow == Overflow::FairShare) return connections.makeRoomFor(client, limit);
    if (connections.evictOne() || open < 2 * limit) return true;
    overload_.line(rules_->log,
                   options.name + ": " + std::to_string(open) + " connections, all busy; closed a new one",
                   LogThrottle::Clock::now());
    return false;
  }

  asio::io_context& io_;
  std::shared_ptr<Rules> rules_;
  Handler handler_;
  tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  tcp::endpoint acceptedFrom_;  // the peer of the connection being accepted
  FailureStreak failures_;
  LogThrottle overload_{5, std::chrono::minutes(1)};
  LogThrottle otherUsers_{5, std::chrono::minutes(1)};
};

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
      rules_(std::make_shared<Rules>(log, std::move(connections), std::move(options))),
      acceptor_(io) {}

std::optional<std::uint16_t> Listener::listen(PortRange range, std::uint16_t preferred, std::string& error) {
  auto port = listenOnFirstFree(acceptor_, range, preferred, error);
  error_code ec;
  port_ = port ? acceptor_.local_endpoint(ec).port() : 0;
  return port;
}

std::uint16_t Listener::port() const { return port_; }

bool Listener::accepting() const { return rules_->accepting.load(); }

void Listener::start(Handler handler, Failed failed) {
  start(std::vector<Loop>{Loop{&io_, std::move(handler)}}, std::move(failed));
}

void Listener::start(std::vector<Loop> loops, Failed failed) {
  error_code ec;
  rules_->local = acceptor_.local_endpoint(ec);
  if (ec) return;
  // Accepted connections take TCP_NODELAY over from the listening socket:
  // set once here, not once per connection.
  acceptor_.set_option(tcp::no_delay(true), ec);
  if (ec) rules_->log.line(rules_->options.name + ": cannot turn off Nagle's algorithm: " + ec.message());
  // The loops take the socket over: it waits in their event loops only.
  const int listening = acceptor_.release(ec);
  if (ec || listening < 0) return;
  rules_->failed = std::move(failed);
  rules_->accepting.store(true);
  for (auto& loop : loops) {
    loops_.push_back(std::make_shared<AcceptLoop>(*loop.io, rules_, std::move(loop.handler)));
    rules_->loops.push_back(loops_.back());
  }
  for (std::size_t i = 0; i < loops.size(); ++i) {
    const auto& accepting = loops_[i];
    // Each loop a descriptor of its own on the one socket, so that each
    // waits for it in its own event loop.
    const int fd = i + 1 == loops.size() ? listening : ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      rules_->log.line(rules_->options.name + ": cannot accept on another thread: " +
                       error_code(errno, boost::system::system_category()).message());
      continue;
    }
    if (loops[i].io == &io_) {
      accepting->open(fd);
    } else {
      asio::post(*loops[i].io, [accepting, fd] { accepting->open(fd); });
    }
  }
  if (loops.empty()) ::close(listening);
}

void Listener::stop() {
  rules_->accepting.store(false);
  // Each loop closes its own descriptor, on its own thread; the port is
  // free once the last one is closed.
  for (auto& loop : loops_) {
    if (&loop->io() == &io_ || loop->io().get_executor().running_in_this_thread()) {
      loop->close();
      continue;
    }
    std::promise<void> closed;
    asio::post(loop->io(), [&loop, &closed] {
      loop->close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  loops_.clear();
  error_code ignored;
  acceptor_.close(ignored);
  port_ = 0;
}

}  // namespace vw::helperd
