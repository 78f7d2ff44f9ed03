#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "helperd/base/log.h"
#include "helperd/net/connection_registry.h"
#include "helperd/net/listener.h"
#include "helperd/net/port_range.h"

namespace vw::helperd {

class ControlApi;

// The control interface's HTTP/1.1 server on 127.0.0.1 (Boost.Beast), with
// keep-alive. Only connections from sockets of the helper's own user are
// served; others get 403. Each request's header is screened (screenRequest) before any
// of its body is read; a refused request gets its status, "Connection:
// close", and never reaches the helper. No reply carries CORS headers.
class ControlServer {
 public:
  struct Limits {
    // Beyond this many, a new connection makes the longest-waiting finished
    // or idle one close. Only when all are busy answering (each within
    // ioTimeout) may the count grow to twice this; past that a newcomer is
    // closed, as the last defence of the descriptor table.
    std::size_t maxConnections = 512;
    // Connections of another user (refused with 403) held open at once per
    // uid; beyond that they are closed at once without an answer.
    std::size_t maxRefusedPerUid = 8;
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration ioTimeout = std::chrono::seconds(15);
  };

  ControlServer(boost::asio::io_context& io, ControlApi& api, Log& log, Limits limits);
  ControlServer(boost::asio::io_context& io, ControlApi& api, Log& log)
      : ControlServer(io, api, log, Limits{}) {}
  ~ControlServer();

  // Binds the first free port of `range`; nothing, with `error`, when none is free.
  std::optional<std::uint16_t> listen(PortRange range, std::string& error);
  void start();
  // Closes the listener and every connection.
  void stop();
  std::uint16_t port() const;

  // Shared with the sessions, which may outlive the server by a moment.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  Listener listener_;
};

}  // namespace vw::helperd
