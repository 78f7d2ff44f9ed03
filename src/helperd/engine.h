#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "helperd/engine/routing/routing.h"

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

// Traffic of one chosen site through the engine since the helper started.
struct SiteTraffic {
  std::uint64_t requests = 0;       // HTTP requests and tunnels opened for it
  std::uint64_t bytesSent = 0;      // from the browser towards the site
  std::uint64_t bytesReceived = 0;  // from the site back to the browser
  double lastUsedAt = 0;            // seconds since 1970; 0 when never
  std::string lastError;            // the last request's failure; empty once one succeeds
};

// What the engine knows about one provider's way out: its last health
// check (the upstream answered a tunnel request), and the real requests that
// went through it.
struct ProviderHealth {
  double lastCheckAt = 0;  // 0 before the first check
  bool lastCheckOk = false;
  std::string lastError;         // the last check's failure; empty when it passed
  std::uint64_t roundTrips = 0;  // requests through it that got bytes back
  std::uint64_t failures = 0;    // requests through it that failed to connect
  double lastRoundTripAt = 0;
  double lastFailureAt = 0;

  // What the freshest evidence, a check or real traffic, says; Unknown before any.
  Health health() const {
    double at = 0;
    Health h = Health::Unknown;
    if (lastCheckAt > 0) at = lastCheckAt, h = lastCheckOk ? Health::Up : Health::Down;
    if (lastRoundTripAt > 0 && lastRoundTripAt >= at) at = lastRoundTripAt, h = Health::Up;
    if (lastFailureAt > 0 && lastFailureAt >= at) h = Health::Down;
    return h;
  }
};

// A chosen site whose traffic the engine refuses now, and why.
struct UnroutedSite {
  std::string site;
  std::string reason;
  bool operator==(const UnroutedSite&) const = default;
};

// The engine's counters, read by the helper to build the status record.
// Everything is counted by the relay and the health checks as it happens.
struct EngineSnapshot {
  double pacFetchedAt = 0;                          // the PAC last served to a client; 0 when never
  int pacFetchedPort = 0;                           // the proxy port it was served on
  double chosenTrafficAt = 0;                       // the last chosen site's request through the engine
  int chosenTrafficPort = 0;                        // the proxy port it came in on
  std::map<std::string, SiteTraffic> sites;         // by chosen site
  std::map<std::string, ProviderHealth> providers;  // by provider id; only providers with an upstream
  std::vector<std::string> providersInUse;          // providers with an upstream some site routes to now
  std::vector<UnroutedSite> unrouted;               // chosen sites refused now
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
  // The sites and providers to route by; replaces the previous table.
  virtual void setRoutes(RoutingInput routes) = 0;
  virtual EngineSnapshot snapshot() const = 0;
  // Moves whenever status() may have changed.
  virtual std::uint64_t generation() const = 0;
  // Checks one provider's way out now, whether or not a site uses it (a
  // tunnel through it, a request sent and a reply byte carried back).
  // `done` is called exactly once: with an empty `why` when it worked.
  virtual void checkProviderNow(const std::string& id, std::function<void(const std::string& why)> done) {
    (void)id;
    done("the engine cannot check providers");
  }
};

}  // namespace vw::helperd
