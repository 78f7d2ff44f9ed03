#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vw::helperd {

// Where the engine may connect on a client's behalf, decided on the address
// a name resolved to (so no name can lead around it): never loopback,
// unspecified ("this network"), link-local, multicast or broadcast
// addresses, IPv4-mapped IPv6 forms of them included, nor the helper's own
// ports on an address of this machine. It governs requests, not a
// provider's own upstream address, which the user set up.
class DestinationPolicy {
 public:
  void setOwnPorts(std::vector<std::uint16_t> ports) { ownPorts_ = std::move(ports); }
  // Why `address`:`port` is refused, or nothing when it is allowed.
  std::optional<std::string> refusal(const boost::asio::ip::address& address, std::uint16_t port) const;

 private:
  std::vector<std::uint16_t> ownPorts_;
};

// The address kinds refused whatever the port.
std::optional<std::string> forbiddenAddressKind(const boost::asio::ip::address& address);

}  // namespace vw::helperd
