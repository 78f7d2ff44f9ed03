/*
 * Classifies a resolved destination address and decides whether the engine may connect to it.
 * forbiddenAddressKind maps an address to a phrase naming its forbidden kind, and unwraps
 * IPv4-mapped IPv6 so both forms get the same IPv4 checks. DestinationPolicy::refusal applies that
 * check first, whatever the port. It then refuses the helper's own ports, but only on an address
 * that one of this machine's interfaces holds, which it learns by listing them with getifaddrs on
 * each such call.
 */
#include "helperd/engine/routing/destination_policy.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vw::helperd {

namespace ip = boost::asio::ip;

namespace {

std::optional<std::string> v4Kind(const ip::address_v4& a) {
  const std::uint32_t v = a.to_uint();
  if ((v >> 24) == 127) return "a loopback address";
  if ((v >> 24) == 0) return "an unspecified address";
  if ((v >> 16) == 0xA9FE) return "a link-local address";
  if ((v >> 28) == 0xE) return "a multicast address";
  if (v == 0xFFFFFFFFu) return "the broadcast address";
  return std::nullopt;
}

// Whether `address` is one of this machine's own (any interface).
bool isLocalAddress(const ip::address& address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // cannot tell: assume the worst
  bool found = false;
  // Stops at the first match; entries with no address, or whose family differs from `address`, are
  // skipped, so IPv4 is only ever compared with interface IPv4 addresses.
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && address.is_v4()) {
      ip::address_v4::bytes_type b;
      // Both the socket structure and Boost's byte array hold network byte order, so a plain copy
      // needs no swapping.
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      found = ip::address_v4(b) == address.to_v4();
    } else if (i->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      found = ip::address_v6(b) == address.to_v6();
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

std::optional<std::string> forbiddenAddressKind(const ip::address& address) {
  if (address.is_v4()) return v4Kind(address.to_v4());
  const ip::address_v6 a = address.to_v6();
  if (a.is_v4_mapped()) return v4Kind(ip::make_address_v4(ip::v4_mapped, a));
  if (a.is_loopback()) return "a loopback address";
  if (a.is_unspecified()) return "an unspecified address";
  if (a.is_link_local()) return "a link-local address";
  if (a.is_multicast()) return "a multicast address";
  return std::nullopt;
}

std::optional<std::string> DestinationPolicy::refusal(const ip::address& address, std::uint16_t port) const {
  if (auto kind = forbiddenAddressKind(address)) return address.to_string() + " is " + *kind;
  // The port test runs first, so the interface listing happens only for one of the helper's own
  // ports; if the listing fails, such a port is refused.
  if (std::find(ownPorts_.begin(), ownPorts_.end(), port) != ownPorts_.end() && isLocalAddress(address)) {
    return address.to_string() + ":" + std::to_string(port) + " is this helper's own port";
  }
  return std::nullopt;
}

}  // namespace vw::helperd
