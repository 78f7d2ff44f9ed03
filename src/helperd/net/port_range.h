#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace vw::helperd {

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  std::string text() const { return std::to_string(first) + "-" + std::to_string(last); }
};

// The control ports the application searches, in its order.
inline constexpr PortRange kControlPorts{8770, 8789};
// The engine's proxy ports. The browser's proxy setting names one, so the
// engine keeps the port it had whenever it is still free.
inline constexpr PortRange kProxyPorts{8790, 8799};

// Opens `acceptor` listening on 127.0.0.1 at `preferred` when it is not 0 and
// free, else at the first free port of `range`. The bind is exclusive:
// SO_REUSEADDR (so a port in TIME_WAIT is usable at once, which on Linux
// never lets two sockets listen on one port) and never SO_REUSEPORT.
// Nothing, with `error` saying why the last port failed, when none is free.
std::optional<std::uint16_t> listenOnFirstFree(boost::asio::ip::tcp::acceptor& acceptor, PortRange range,
                                               std::uint16_t preferred, std::string& error);

}  // namespace vw::helperd
