#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "helperd/engine.h"
#include "helperd/forward_proxy.h"
#include "helperd/port_range.h"
#include "helperd/routing.h"

namespace vw::helperd {

class Log;

// How long until a provider is checked again: the regular interval after a
// check that passed; after failures in a row, 5 s doubling up to the interval.
std::chrono::steady_clock::duration nextProviderCheck(bool ok, int failuresInARow,
                                                      std::chrono::steady_clock::duration interval);

// The engine: the forward proxy on a port of kProxyPorts, routing by the
// sites and providers the helper hands it, counting what goes through, and
// watched by two kinds of check -- its own round trip through the proxy
// (runSelfCheck) and each used provider's way out (its upstream's answer to
// a tunnel request for a made-up destination; no site sees a check). Faults
// are observed, not assumed.
class ProxyEngine final : public EngineControl {
 public:
  struct Options {
    PortRange ports = kProxyPorts;
    std::chrono::steady_clock::duration selfCheckTimeout = std::chrono::milliseconds(1500);
    std::chrono::steady_clock::duration providerCheckTimeout = std::chrono::seconds(5);
    std::chrono::steady_clock::duration providerCheckInterval = std::chrono::minutes(5);
    // How long bringing the engine up waits for the provider checks it starts.
    std::chrono::steady_clock::duration upWaitsForProviders = std::chrono::seconds(1);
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
  void setRoutes(RoutingInput routes) override;
  EngineSnapshot snapshot() const override;
  void checkProviderNow(const std::string& id, std::function<void(const std::string& why)> done) override;

  // Told after each provider check, and when a real request through a
  // provider fails or, after a failure, works again, e.g. to show "connected"
  // in the providers list. `error` is empty when the provider worked.
  void setProviderHealthChanged(
      std::function<void(const std::string& id, const Upstream&, double at, const std::string& error)> hook) {
    providerHealthChanged_ = std::move(hook);
  }

 private:
  class Hooks;
  friend class Hooks;

  void selfCheck(std::function<void()> done);
  // Moves the proxy to `port` when it is free now; connections open through
  // the old listener are left to finish.
  void moveTo(std::uint16_t port);
  // Forgets old listeners whose last connection has ended.
  void releaseDrained();
  void listenerFailed(const std::string& why);
  HealthLookup healthLookup() const;
  void checkProvidersBriefly(std::function<void(const EngineStatus&)> done);
  // Checks every provider some site routes to; `done` once all have answered.
  void checkProviders(std::function<void()> done);
  void checkProvider(const std::string& id, std::function<void()> done);
  void scheduleProviderCheck(const std::string& id, bool ok);
  void updatePolicy();
  // Closes what is open through a way out the routing no longer gives a
  // connection's host (a tunnel that went directly to a site chosen since,
  // one through a provider the site left, an idle connection towards an
  // origin): the client reconnects and takes the new way.
  void closeRerouted();
  void reportProviderHealth(const std::string& id, const Upstream& upstream, double at,
                            const std::string& error) {
    if (providerHealthChanged_) providerHealthChanged_(id, upstream, at, error);
  }

  boost::asio::io_context& io_;
  Log& log_;
  Options options_;
  WallClock wallClock_;
  std::uint16_t controlPort_ = 0;
  int pid_ = 0;
  std::string selfCheckToken_;
  std::shared_ptr<Hooks> hooks_;
  std::function<void(const std::string&, const Upstream&, double, const std::string&)> providerHealthChanged_;
  std::shared_ptr<DestinationPolicy> policy_ = std::make_shared<DestinationPolicy>();
  std::unique_ptr<ForwardProxy> proxy_;
  // Listeners the engine has moved away from, until their connections end.
  std::vector<std::unique_ptr<ForwardProxy>> draining_;
  Router router_;
  EngineSnapshot counters_;
  std::map<std::string, int> failuresInARow_;
  std::map<std::string, std::unique_ptr<boost::asio::steady_timer>> checkTimers_;
  EngineStatus status_;
  std::uint64_t generation_ = 1;
  // Stops completions of checks started before a stop() from touching the status.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vw::helperd
