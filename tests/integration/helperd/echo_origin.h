#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vw::helperd::test {

// The address origin servers of these tests listen on: the engine refuses
// loopback destinations, so it is an address of its own, added to the test's
// private network namespace (never outside one).
const char* originAddress();

// Makes `names` resolve to `address` for every process of the test's
// namespace (a private /etc/hosts, bind-mounted in the test's own mount
// namespace; never outside one).
void resolveInThisNamespace(const std::vector<std::string>& names, const std::string& address);

// A small origin server on originAddress() (a port of its own choosing) that
// answers every request with what it received, as JSON:
//   {"method":..., "target":..., "headers": {lower-case name: value}, "body":...,
//    "peerPort": the port of the connection it came on}
// It runs on its own thread until destroyed.
class EchoOrigin {
 public:
  // On `port`, or one of its own choosing when 0.
  explicit EchoOrigin(std::uint16_t port = 0);
  ~EchoOrigin();
  std::uint16_t port() const;
  // "address:port", as a CONNECT line or a Host header names it.
  std::string authority() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vw::helperd::test
