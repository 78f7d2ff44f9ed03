#pragma once

#include <cstdint>
#include <memory>

namespace vw::helperd::test {

// A small origin server on 127.0.0.1 (a port of its own choosing) that
// answers every request with what it received, as JSON:
//   {"method":..., "target":..., "headers": {lower-case name: value}, "body":...}
// It runs on its own thread until destroyed.
class EchoOrigin {
 public:
  EchoOrigin();
  ~EchoOrigin();
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vw::helperd::test
