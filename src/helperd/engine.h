#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vw::helperd {

// What the engine reports about itself. Everything here is observed, never
// assumed: "running" means the proxy listener is bound and accepting now.
struct EngineStatus {
  bool running = false;
  bool portOpen = false;
  // False only when the last self-check through the proxy failed while the
  // engine ran; a stopped engine carries no traffic to judge.
  bool trafficOk = true;
  int port = 0;            // the proxy port while bound, else 0
  std::string fault;       // why the engine is not running although it was asked to; empty when none
  double lastCheckAt = 0;  // seconds since 1970 of the last self-check; 0 before the first
  bool lastCheckOk = false;
};

// The helper's view of its engine. All calls and completions happen on the
// helper's one event thread.
class EngineControl {
 public:
  virtual ~EngineControl() = default;
  // Starts the engine (preferring `preferredPort` when it is not 0), or
  // restarts it when it runs with a fault, then checks traffic through it.
  // `done` is called exactly once, with the status after the check.
  virtual void up(int preferredPort, std::function<void(const EngineStatus&)> done) = 0;
  // A fresh self-check of a running engine; `done` is called exactly once.
  virtual void check(std::function<void()> done) = 0;
  // Closes the proxy and every connection through it.
  virtual void stop() = 0;
  virtual EngineStatus status() const = 0;
  // Moves whenever status() may have changed.
  virtual std::uint64_t generation() const = 0;
};

}  // namespace vw::helperd
