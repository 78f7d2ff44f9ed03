#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "helperd/connection_registry.h"

namespace vw::helperd {

// Relays bytes between two connected sockets, as the engine does for a
// CONNECT tunnel (both ways) or an upstream's reply (one way, upstream to
// client). `initial` is written to `upstream` first: bytes the client sent
// right behind its CONNECT. A side that finishes sending is half-closed
// towards the other; the tunnel ends when both ways are done, on any error,
// when nothing moved for `idleLimit`, or when the registry closes it.
struct TunnelOptions {
  bool bothWays = true;
  std::chrono::steady_clock::duration idleLimit = std::chrono::minutes(10);
  std::string toClient;  // written to the client first: what the upstream sent before the hand-over
  // Told what moved each way (client to upstream, upstream to client) as it moves.
  std::function<void(std::uint64_t sent, std::uint64_t received)> onBytes;
};

void startTunnel(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket upstream,
                 std::string initial, ConnectionRegistryPtr registry, TunnelOptions options);

}  // namespace vw::helperd
