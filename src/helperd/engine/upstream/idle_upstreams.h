#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helperd/engine/routing/destination_policy.h"
#include "helperd/net/connection_registry.h"

namespace vw::helperd {

// Connections to an origin (or to a provider's HTTP upstream) that carried a
// plain request to its end and may carry another, kept a short while for the
// next request to the same place. A client that closes after every request
// then costs a connection on its own side only, not a second one (and a name
// look-up) towards the origin. A connection is only handed to a request with
// the same way out and destination, and only under the destination policy it
// was opened under; one the far end has closed, or that sent unasked, is
// never handed out, and neither is one whose way out the routing no longer
// gives (dropRerouted()).
//
// One pool serves every event thread of the proxy, so that a client's next
// connection finds the origin connection its last one left, whichever
// thread it lands on. An idle connection stays registered with the event
// loop of the thread that parked it: taken again on that thread (the one
// preferred) it goes on as it is, and only a connection taken by another
// thread leaves its loop and joins the taker's. The lock guards the lists
// only; nothing under it waits for the network.
class IdleUpstreams : public std::enable_shared_from_this<IdleUpstreams> {
 public:
  static constexpr std::size_t kPerDestination = 32;
  static constexpr std::size_t kTotal = 128;
  static constexpr std::chrono::seconds kIdleLimit{15};

  // The sweep of connections idle too long runs on `sweeper`.
  explicit IdleUpstreams(boost::asio::any_io_executor sweeper) : sweep_(std::move(sweeper)) {}
  ~IdleUpstreams() { clear(); }

  // `socket` belongs to the event loop `io`, the caller's.
  void park(const std::string& key, ConnectionRoute route, std::shared_ptr<const DestinationPolicy> policy,
            boost::asio::ip::tcp::socket socket, boost::asio::io_context& io);

  // An idle connection to `key` opened under `policy`, joined to `io` (the caller's).
  std::optional<boost::asio::ip::tcp::socket> take(const std::string& key, const DestinationPolicy* policy,
                                                   boost::asio::io_context& io);

  // Closes every idle connection, for good.
  void clear();

  // Closes the idle connections whose route `stale` rejects; how many.
  std::size_t dropRerouted(const std::function<bool(const ConnectionRoute&)>& stale);

 private:
  // The socket is closed wherever the entry goes: no operation waits on an
  // idle one, so any thread may close it.
  struct Entry {
    boost::asio::ip::tcp::socket socket;
    boost::asio::io_context* io;  // whose event loop the socket is registered with
    ConnectionRoute route;
    std::shared_ptr<const DestinationPolicy> policy;
    std::chrono::steady_clock::time_point since;
  };

  // Under the lock: the best entry for a request to `key` under `policy` on
  // `io`'s thread, out of the list. What it finds useless on the way (idle
  // too long, or opened under another policy) goes to `useless`, to be
  // closed outside the lock.
  std::optional<Entry> pick(const std::string& key, const DestinationPolicy* policy,
                            const boost::asio::io_context& io,
                            std::vector<boost::asio::ip::tcp::socket>& useless);

  // Nothing to read and no hang-up: anything readable on an idle connection
  // -- the far end closing, or bytes nobody asked for -- makes it useless
  // for the next request.
  static bool quiet(int fd);

  // On the sweeper's thread only.
  void armSweep();

  std::mutex mutex_;
  std::map<std::string, std::deque<Entry>> idle_;
  std::size_t total_ = 0;
  boost::asio::steady_timer sweep_;
  bool sweeping_ = false;
  bool closed_ = false;
};

}  // namespace vw::helperd
