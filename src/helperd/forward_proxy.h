#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helperd/connection_registry.h"
#include "helperd/port_range.h"

namespace vw::helperd {

class Log;

// The engine's local forward proxy on 127.0.0.1, as browsers use one:
//  - CONNECT host:port opens a tunnel (every https site goes this way);
//  - GET http://host/path and the like are forwarded with the target made
//    origin-form and hop-by-hop headers dropped, one request per connection
//    ("Connection: close" both ways); bodies are streamed, not buffered.
// Requests and replies are read with Boost.Beast. A request for the proxy's
// own port on this machine is refused (508) rather than looping.
class ForwardProxy {
 public:
  struct Limits {
    std::size_t maxConnections = 1024;
    std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(60);
    std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration relayIdle = std::chrono::minutes(2);
    std::chrono::steady_clock::duration tunnelIdle = std::chrono::minutes(10);
  };

  ForwardProxy(boost::asio::io_context& io, Log& log, Limits limits);
  ForwardProxy(boost::asio::io_context& io, Log& log) : ForwardProxy(io, log, Limits{}) {}
  ~ForwardProxy();

  std::optional<std::uint16_t> listen(PortRange range, std::uint16_t preferred, std::string& error);
  // Accepts connections until stop(). `listenerFailed` is called (once) when
  // the listener fails for good; it must not destroy the proxy.
  void start(std::function<void(const std::string&)> listenerFailed);
  // Closes the listener and every connection through it.
  void stop();

  std::uint16_t port() const;
  bool accepting() const { return accepting_; }
  std::size_t connectionCount() const;

  struct Shared;

 private:
  void accept();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  std::shared_ptr<Shared> shared_;
  std::function<void(const std::string&)> listenerFailed_;
  bool accepting_ = false;
};

}  // namespace vw::helperd
