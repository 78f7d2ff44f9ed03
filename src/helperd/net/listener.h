#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helperd/base/log.h"
#include "helperd/net/connection_registry.h"
#include "helperd/net/port_range.h"

namespace vw::helperd {

// A listening socket on 127.0.0.1 and what stands between it and a server's
// sessions: the accept loop, its answer to a failing accept, and the limit
// on open connections. The control interface and the proxy each have one;
// they differ only in the rules they pick here.
//
// The socket may be accepted from on several event loops at once, each
// with a handle of its own on it: whichever loop is free takes the next
// connection, on its own thread, so that no connection is handed from one
// thread to another. The methods are called on the thread of the
// io_context the listener is made with; the other loops must keep running
// until stop() has returned, which waits for them.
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

  // A connection let in, and its client (see clientOf()); called on the
  // thread of the loop that accepted it, with a socket of that loop. The
  // connection is to be in the registry when it returns: the limit counts
  // on it.
  using Handler = std::function<void(boost::asio::ip::tcp::socket socket, std::string client)>;
  // An event loop that accepts, and what it does with its connections.
  struct Loop {
    boost::asio::io_context* io;
    Handler handler;
  };
  // Called once when accepting fails for good, on the failing loop's
  // thread; it must not destroy the listener.
  using Failed = std::function<void(const std::string& why)>;

  Listener(boost::asio::io_context& io, Log& log, ConnectionRegistryPtr connections, Options options);
  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds `preferred` when it is not 0 and free, else the first free port of
  // `range`; nothing, with `error`, when none is free.
  std::optional<std::uint16_t> listen(PortRange range, std::uint16_t preferred, std::string& error);

  // Accepts until stop(), on the listener's own event loop. Without
  // `failed`, every accept error is waited out and retried; with it, only a
  // passing shortage (descriptors, memory) is, and any other error ends
  // accepting and is reported there.
  void start(Handler handler, Failed failed = {});
  // The same on each of `loops`.
  void start(std::vector<Loop> loops, Failed failed = {});
  // Closes the listening socket on every loop; connections already let in
  // are the server's. No loop lets one more in once this returns.
  void stop();

  bool accepting() const;

  // Who a connection is from, as far as a listener can tell: only this
  // user's processes are served, so the peer's address is what sets one
  // client apart from another when the slots run short. The address's bytes
  // serve as the key: they are only ever compared.
  static std::string clientOf(const boost::asio::ip::tcp::endpoint& peer);
  // The port it listens on; 0 when it does not.
  std::uint16_t port() const;

  class AcceptLoop;
  struct Rules;

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<Rules> rules_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<AcceptLoop>> loops_;
  std::uint16_t port_ = 0;
};

// The log line for a connection turned away because its peer is not of
// this user: who, or why that could not be told.
std::string refusedPeerLine(std::string_view server, const std::optional<uid_t>& peer,
                            const std::string& why);

}  // namespace vw::helperd
