#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "helperd/engine.h"
#include "helperd/forward_proxy.h"
#include "helperd/port_range.h"

namespace vw::helperd {

class Log;

// The engine, first version: the forward proxy on a port of kProxyPorts,
// watched by a self-check through it (runSelfCheck). Faults are observed,
// not assumed: a port that cannot be bound, a listener that fails, a
// self-check that does not come back.
class ProxyEngine final : public EngineControl {
 public:
  struct Options {
    PortRange ports = kProxyPorts;
    std::chrono::steady_clock::duration selfCheckTimeout = std::chrono::milliseconds(1500);
    ForwardProxy::Limits limits;
  };
  using WallClock = std::function<double()>;

  ProxyEngine(boost::asio::io_context& io, Log& log, Options options, WallClock wallClock);
  ~ProxyEngine() override;

  // Where the self-check goes: this helper's control port, and the pid its
  // status must carry.
  void setSelfCheckTarget(std::uint16_t controlPort, int pid);

  // EngineControl:
  void up(int preferredPort, std::function<void(const EngineStatus&)> done) override;
  void check(std::function<void()> done) override;
  void stop() override;
  EngineStatus status() const override { return status_; }
  std::uint64_t generation() const override { return generation_; }

 private:
  void selfCheck(std::function<void()> done);
  void listenerFailed(const std::string& why);

  boost::asio::io_context& io_;
  Log& log_;
  Options options_;
  WallClock wallClock_;
  std::uint16_t controlPort_ = 0;
  int pid_ = 0;
  std::unique_ptr<ForwardProxy> proxy_;
  EngineStatus status_;
  std::uint64_t generation_ = 1;
  // Stops completions of checks started before a stop() from touching the status.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vw::helperd
