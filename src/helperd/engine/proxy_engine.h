#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "helperd/engine.h"
#include "helperd/engine/forward_proxy.h"
#include "helperd/engine/routing/routing.h"
#include "helperd/net/port_range.h"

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
//
// Threads: the engine itself (its status, checks and route changes) lives on
// the helper's event thread, the `io` it is made with, beside the control
// interface; the proxy's sessions run on event threads of their own, one
// per core up to kMaxThreads, so a loaded proxy neither delays the control
// interface nor leaves cores idle. The proxy's one listener runs on the first
// of them and hands connections to all in turn. What sessions read -- the
// routes, the providers' health, the destination policy -- is an immutable
// snapshot replaced whole on a change; each thread keeps its own counters,
// summed when the helper reads them.
class ProxyEngine final : public EngineControl {
 public:
  static constexpr int kMaxThreads = 4;
  struct Options {
    // Event threads for the sessions; 0 for one per core, at most kMaxThreads.
    int threads = 0;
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
  std::uint64_t generation() const override;
  void setRoutes(RoutingInput routes) override;
  EngineSnapshot snapshot() const override;
  void checkProviderNow(const std::string& id, std::function<void(const std::string& why)> done) override;

  // How many event threads carry the sessions.
  int threadCount() const { return static_cast<int>(workers_.size()); }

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
  struct Worker;
  // What the sessions read, replaced whole on every change.
  struct Published {
    std::shared_ptr<const Router> router = std::make_shared<Router>();
    std::shared_ptr<const std::map<std::string, Health, std::less<>>> health =
        std::make_shared<std::map<std::string, Health, std::less<>>>();
    std::shared_ptr<const DestinationPolicy> policy = std::make_shared<DestinationPolicy>();
    std::uint16_t port = 0;  // where the proxy listens now; 0 when it does not
    std::uint16_t controlPort = 0;
  };

  // Runs `work` on the listener's thread and waits until it has run there.
  void onListenerThread(const std::function<void()>& work);
  // A proxy whose sessions run on every worker; made on the listener's thread.
  std::unique_ptr<ForwardProxy> makeProxy();
  std::function<void(const std::string&)> listenerFailedOn(const ForwardProxy* proxy);
  void publish(const std::function<void(Published&)>& change);
  // The health map from health_; healthMutex_ held.
  void publishHealthLocked();
  // A session's request through a provider worked, or failed through the
  // provider's fault; called on the session's thread.
  void requestWorked(const RouteDecision& route, double at);
  void requestFailed(const RouteDecision& route, const std::string& why, double at);
  void postProviderHealth(const std::string& id, const Upstream& upstream, double at,
                          const std::string& error);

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
  std::function<void(const std::string&, const Upstream&, double, const std::string&)> providerHealthChanged_;
  // One per worker, in the workers' order.
  std::vector<std::shared_ptr<Hooks>> hooks_;
  // Replaced (and the old ones destroyed) on the listener's thread only,
  // while the engine's thread waits for it.
  std::unique_ptr<ForwardProxy> proxy_;
  // Listeners the engine has moved away from, until their connections end.
  std::vector<std::unique_ptr<ForwardProxy>> draining_;
  std::shared_ptr<const Router> router_ = std::make_shared<Router>();
  // Each provider's checks, and when requests last found it working or
  // failing where that changed its health (the per-thread counters hold
  // the rest). Sessions on any thread update it.
  mutable std::mutex healthMutex_;
  std::map<std::string, ProviderHealth> health_;
  mutable std::mutex publishMutex_;
  std::shared_ptr<const Published> published_ = std::make_shared<Published>();
  std::atomic<std::uint64_t> publishedVersion_{1};
  std::map<std::string, int> failuresInARow_;
  std::map<std::string, std::unique_ptr<boost::asio::steady_timer>> checkTimers_;
  EngineStatus status_;
  std::uint64_t generation_ = 1;
  // Stops completions of checks started before a stop() from touching the status.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Last: the threads end first when the engine goes.
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace vw::helperd
