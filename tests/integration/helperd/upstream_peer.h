#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/e2e.h"

namespace vw::helperd::test {

// A real upstream proxy that no one here wrote, as a provider's way out, in
// the test's own network namespace: Debian's tinyproxy (HTTP, CONNECT) or
// dante's danted (SOCKS5, optionally with a user name and password checked
// against the system's accounts). Stopped when destroyed.
class UpstreamPeer {
 public:
  enum class Kind { Tinyproxy, Danted };
  UpstreamPeer(Kind kind, std::filesystem::path dir, std::uint16_t port, bool withPassword = false);
  ~UpstreamPeer();

  // tinyproxy only: asks every client for this login (Basic Proxy-Authorization).
  void requireLogin(std::string user, std::string password) {
    loginUser_ = std::move(user);
    loginPassword_ = std::move(password);
  }

  // Starts it and waits until its port accepts connections.
  bool start();
  void stop();
  std::uint16_t port() const { return port_; }
  // What it logged (connections it opened name their destination).
  std::string log() const;

 private:
  Kind kind_;
  std::filesystem::path dir_;
  std::uint16_t port_;
  bool withPassword_;
  std::string loginUser_;
  std::string loginPassword_;
  vw::test::ChildGuard child_;
};

}  // namespace vw::helperd::test
