#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "helperd/net/connection_registry.h"

namespace vw::helperd {

// Relays bytes between two connected sockets both ways, as the engine does
// for a tunnel, and knows nothing else. `initial` is written to `upstream`
// first (bytes the client sent right behind its CONNECT), `toClient` to the
// client (bytes the upstream sent before the hand-over). A side that finishes
// sending is half-closed towards the other; the tunnel ends when both ways
// are done, on any error, when nothing moved for `idleLimit`, or when the
// registry closes it.
//
// Bytes move with splice(2) through a pipe per direction, so they never
// enter this process: an idle tunnel holds no buffer at all (its pipes are
// made on its first bytes), and bulk transfers skip two copies. When a burst
// of tunnels has closed, the freed heap is handed back to the system.
struct TunnelOptions {
  std::chrono::steady_clock::duration idleLimit = std::chrono::minutes(10);
  std::string toClient;
  // Told what moved each way (client to upstream, upstream to client) as it moves.
  std::function<void(std::uint64_t sent, std::uint64_t received)> onBytes;
  // Where it leads, for the registry (see ConnectionRegistry::closeRerouted).
  std::optional<ConnectionRoute> route;
};

void startTunnel(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket upstream,
                 std::string initial, ConnectionRegistryPtr registry, TunnelOptions options);

// Tunnels open now in this process.
std::size_t openTunnels();

}  // namespace vw::helperd
