#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helperd/base/log.h"
#include "helperd/net/connection_registry.h"
#include "helperd/net/port_range.h"

namespace vw::helperd {

// A listening socket on 127.0.0.1 and what stands between it and a server's
// sessions: the accept loop, its answer to a failing accept, and the limit
// on open connections. The control interface and the proxy each have one;
// they differ only in the rules they pick here.
//
// Used on the thread of the io_context it is made with; the handler runs
// there too, whichever io_context the new socket was made for.
class Listener {
 public:
  // What a full listener does with a newcomer.
  enum class Overflow {
    // The connection that has waited longest for nothing (finished, else
    // idle) closes to make room. Only while every one is busy may the count
    // grow, up to twice the limit; past that a newcomer is closed, with a
    // log line, as the last defence of the descriptor table.
    CloseWaiting,
    // Every client (peer address) gets its fair share of the slots: a
    // newcomer below its share takes the oldest connection of the client
    // holding the most; one that holds its share already is closed.
    FairShare,
  };

  struct Options {
    // Names the server in the listener's log lines ("control", "engine").
    std::string name;
    std::size_t maxConnections = 0;
    Overflow overflow = Overflow::CloseWaiting;
    // When set, connections of another user are closed before anything of
    // them is read, logged under this name; when empty the server judges
    // the peer itself.
    std::string refuseOtherUsersAs;
  };

  // A connection let in, and its client (see clientOf()).
  using Handler = std::function<void(boost::asio::ip::tcp::socket socket, std::string client)>;
  // The event loop the next connection's socket belongs to.
  using Pick = std::function<boost::asio::io_context&()>;
  // Called once when accepting fails for good; it must not destroy the listener.
  using Failed = std::function<void(const std::string& why)>;

  Listener(boost::asio::io_context& io, Log& log, ConnectionRegistryPtr connections, Options options);
  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds `preferred` when it is not 0 and free, else the first free port of
  // `range`; nothing, with `error`, when none is free.
  std::optional<std::uint16_t> listen(PortRange range, std::uint16_t preferred, std::string& error);

  // Accepts until stop(). Without `failed`, every accept error is waited out
  // and retried; with it, only a passing shortage (descriptors, memory) is,
  // and any other error closes the listener and is reported there. Without
  // `pick`, sockets belong to the listener's own event loop.
  void start(Handler handler, Failed failed = {}, Pick pick = {});
  // Closes the listening socket; connections already let in are the server's.
  void stop();

  bool accepting() const { return accepting_; }

  // Who a connection is from, as far as a listener can tell: only this
  // user's processes are served, so the peer's address is what sets one
  // client apart from another when the slots run short. The address's bytes
  // serve as the key: they are only ever compared.
  static std::string clientOf(const boost::asio::ip::tcp::endpoint& peer);
  // The port it listens on; 0 when it does not.
  std::uint16_t port() const;

 private:
  void accept();
  // Whether the newcomer from `client` may come in, making room if needed.
  bool admit(const std::string& client);
  bool fromOtherUser(boost::asio::ip::tcp::socket& socket);

  boost::asio::io_context& io_;
  Log& log_;
  ConnectionRegistryPtr connections_;
  Options options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  boost::asio::ip::tcp::endpoint acceptedFrom_;  // the peer of the connection being accepted
  FailureStreak acceptFailures_;
  LogThrottle overload_{5, std::chrono::minutes(1)};
  LogThrottle otherUsers_{5, std::chrono::minutes(1)};
  Handler handler_;
  Failed failed_;
  Pick pick_;
  bool accepting_ = false;
};

// The log line for a connection turned away because its peer is not of
// this user: who, or why that could not be told.
std::string refusedPeerLine(std::string_view server, const std::optional<uid_t>& peer,
                            const std::string& why);

}  // namespace vw::helperd
