/*
 * Keeps the forward proxy running and tracks how well its routes carry traffic. up() starts or
 * repairs the listener, possibly moving back to a preferred port while the old listener drains,
 * then checks itself through the proxy and waits briefly for the provider checks. setRoutes()
 * swaps the router, prunes the counters and closes connections now routed another way. Each
 * provider in use is rechecked on its own timer, which backs off after failures, and Hooks feeds
 * connection events into the counters. The async callbacks that touch the engine check the shared
 * alive_ flag first.
 */
#include "helperd/proxy_engine.h"

#include <algorithm>
#include <random>

#include "helperd/log.h"
#include "helperd/pac.h"
#include "helperd/provider_probe.h"
#include "helperd/self_check.h"

namespace vw::helperd {

using boost::system::error_code;

// A pass, or no failure counted, waits the full interval; otherwise 5 s doubles for each further
// failure, up to the interval. With a 60 s interval, 1 failure gives 5 s, 3 give 20 s, 4 give 40 s
// and 5 give 60 s (80 s capped).
std::chrono::steady_clock::duration nextProviderCheck(bool ok, int failuresInARow,
                                                      std::chrono::steady_clock::duration interval) {
  if (ok || failuresInARow <= 0) return interval;
  std::chrono::steady_clock::duration delay = std::chrono::seconds(5);
  for (int i = 1; i < failuresInARow && delay < interval; ++i) delay *= 2;
  return std::min(delay, interval);
}

// The proxy's view of the engine. It can outlive the engine by a moment (in
// the handlers of closing connections), so it drops calls once detached.
class ProxyEngine::Hooks final : public ProxyHooks {
 public:
  explicit Hooks(ProxyEngine& engine) : engine_(&engine) {}
  void detach() { engine_ = nullptr; }

  // ProxyHooks:
  RouteDecision route(std::string_view host) override {
    // Once detached, every host is refused, so a late connection goes nowhere.
    if (!engine_) return refusedAll();
    return engine_->router_.decide(host, engine_->healthLookup());
  }
  std::shared_ptr<const DestinationPolicy> policy() override {
    // A detached hook hands out a default-constructed policy without touching the engine.
    return engine_ ? engine_->policy_ : std::make_shared<DestinationPolicy>();
  }
  std::string pacScript(std::uint16_t port) override {
    std::vector<std::string> sites;
    if (engine_) {
      for (const auto& [site, choice] : engine_->router_.input().sites) sites.push_back(site);
    }
    // A client still on a listener the engine has moved away from learns the current port.
    if (engine_ && engine_->status_.running && engine_->status_.port > 0)
      port = static_cast<std::uint16_t>(engine_->status_.port);
    return vw::helperd::pacScript(sites, port);
  }
  void pacServed(std::uint16_t port) override {
    if (!engine_) return;
    engine_->counters_.pacFetchedAt = engine_->wallClock_();
    engine_->counters_.pacFetchedPort = port;
    ++engine_->generation_;
  }
  void started(const RouteDecision& route, std::uint16_t port) override {
    if (!engine_ || route.site.empty()) return;
    const double now = engine_->wallClock_();
    // operator[] creates a site's counters on its first request.
    SiteTraffic& site = engine_->counters_.sites[route.site];
    ++site.requests;
    site.lastUsedAt = now;
    engine_->counters_.chosenTrafficAt = now;
    engine_->counters_.chosenTrafficPort = port;
    ++engine_->generation_;
  }
  void connected(const RouteDecision& route) override {
    if (!engine_) return;
    // A successful connect clears the site's last error; only connects routed to a provider count
    // as its round trips.
    if (!route.site.empty()) engine_->counters_.sites[route.site].lastError.clear();
    if (route.kind == RouteDecision::Kind::Provider) {
      ProviderHealth& health = engine_->counters_.providers[route.providerId];
      const bool wasDown = health.health() == Health::Down;
      ++health.roundTrips;
      health.lastRoundTripAt = engine_->wallClock_();
      // A provider that failed a request and now carries one is shown working again at once.
      if (wasDown)
        engine_->reportProviderHealth(route.providerId, route.upstream, health.lastRoundTripAt, "");
    }
    ++engine_->generation_;
  }
  void failed(const RouteDecision& route, const std::string& why, bool upstreamFault) override {
    if (!engine_) return;
    if (!route.site.empty()) engine_->counters_.sites[route.site].lastError = why;
    // Only failures flagged as the upstream's count against the provider; any other failure only
    // sets the site's error.
    if (upstreamFault && route.kind == RouteDecision::Kind::Provider) {
      ProviderHealth& health = engine_->counters_.providers[route.providerId];
      ++health.failures;
      health.lastFailureAt = engine_->wallClock_();
      engine_->log_.line("engine: " + route.site + " through provider " + route.providerId +
                         " failed: " + why);
      // The providers list must not call a provider working while the sites it serves fail.
      engine_->reportProviderHealth(route.providerId, route.upstream, health.lastFailureAt, why);
    }
    ++engine_->generation_;
  }
  void carried(const std::string& site, std::uint64_t sent, std::uint64_t received) override {
    if (!engine_) return;
    SiteTraffic& traffic = engine_->counters_.sites[site];
    traffic.bytesSent += sent;
    traffic.bytesReceived += received;
    ++engine_->generation_;
  }
  bool isSelfCheck(std::string_view token) override {
    return engine_ && !engine_->selfCheckToken_.empty() && token == engine_->selfCheckToken_;
  }
  std::uint16_t controlPort() override { return engine_ ? engine_->controlPort_ : 0; }

 private:
  static RouteDecision refusedAll() {
    RouteDecision r;
    r.kind = RouteDecision::Kind::Refused;
    r.reason = "the engine is stopping";
    return r;
  }
  ProxyEngine* engine_;
};

namespace {

// 32 hex digits from std::random_device, made once per engine, by which it recognises its own
// self-check requests.
std::string randomToken() {
  std::random_device random;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out += kHex[random() % 16];
  return out;
}

}  // namespace

ProxyEngine::ProxyEngine(boost::asio::io_context& io, Log& log, Options options, WallClock wallClock)
    : io_(io),
      log_(log),
      options_(std::move(options)),
      wallClock_(std::move(wallClock)),
      selfCheckToken_(randomToken()),
      hooks_(std::make_shared<Hooks>(*this)) {}

// Pending callbacks share alive_ and return once it is false. Detaching the hooks does the same
// for connections that close later. Then the draining listeners and the current one are stopped.
ProxyEngine::~ProxyEngine() {
  *alive_ = false;
  hooks_->detach();
  for (auto& proxy : draining_) proxy->stop();
  if (proxy_) proxy_->stop();
}

void ProxyEngine::setSelfCheckTarget(std::uint16_t controlPort, int pid) {
  controlPort_ = controlPort;
  pid_ = pid;
  // The control port is one of the own ports, so the policy is rebuilt.
  updatePolicy();
}

void ProxyEngine::updatePolicy() {
  // A fresh object: connections under way keep the one they started with.
  auto policy = std::make_shared<DestinationPolicy>();
  // Own ports: the control port, the current proxy port and each draining listener's port, with
  // zeros left out.
  std::vector<std::uint16_t> own;
  if (controlPort_) own.push_back(controlPort_);
  if (status_.port) own.push_back(static_cast<std::uint16_t>(status_.port));
  for (const auto& proxy : draining_) own.push_back(proxy->port());
  policy->setOwnPorts(std::move(own));
  policy_ = std::move(policy);
}

void ProxyEngine::up(int preferredPort, std::function<void(const EngineStatus&)> done) {
  // Healthy only while the proxy is running, its last self-check passed and its listener still
  // accepts.
  const bool healthy = status_.running && status_.trafficOk && proxy_ && proxy_->accepting();
  // Anything outside 1-65535 means no preference: 0 and 70000 both become 0.
  const std::uint16_t preferred =
      (preferredPort > 0 && preferredPort <= 65535) ? static_cast<std::uint16_t>(preferredPort) : 0;
  // Drained listeners are dropped first, so the own ports and the move below count only live ones.
  releaseDrained();
  if (healthy) {
    // Nothing to repair: dropping the user's open connections would only hurt.
    if (preferred != 0 && preferred != status_.port) moveTo(preferred);
    // Even a healthy proxy is checked again, and its providers are checked, before done is called.
    selfCheck([this, done = std::move(done)]() mutable { checkProvidersBriefly(std::move(done)); });
    return;
  }
  if (proxy_) {
    log_.line("engine: restarting the proxy");
    // The old proxy is stopped and released before the new one binds, so the search runs without
    // it.
    proxy_->stop();
    proxy_.reset();
  }
  auto proxy = std::make_unique<ForwardProxy>(io_, log_, options_.limits, hooks_);
  std::string error;
  const auto port = proxy->listen(options_.ports, preferred, error);
  ++generation_;
  if (!port) {
    status_ = EngineStatus{};
    status_.fault = "no free proxy port in " + options_.ports.text() + " on 127.0.0.1 (" + error + ")";
    log_.line("engine: cannot start: " + status_.fault);
    done(status_);
    return;
  }
  proxy_ = std::move(proxy);
  // A lasting accept failure comes back through listenerFailed().
  proxy_->start([this](const std::string& why) { listenerFailed(why); });
  status_ = EngineStatus{};
  status_.running = true;
  status_.portOpen = true;
  status_.port = *port;
  // Rebuilt after the port is set, so the new port counts among the own ports.
  updatePolicy();
  log_.line("engine: proxy listening on 127.0.0.1:" + std::to_string(*port));
  selfCheck([this, done = std::move(done)]() mutable { checkProvidersBriefly(std::move(done)); });
}

void ProxyEngine::moveTo(std::uint16_t port) {
  auto proxy = std::make_unique<ForwardProxy>(io_, log_, options_.limits, hooks_);
  std::string error;
  // Only that one port is tried; when it is taken, the current listener keeps serving.
  if (!proxy->listen(PortRange{port, port}, port, error)) {
    // Still held; the next check tries again.
    log_.line("engine: its usual port is not free yet: " + error);
    return;
  }
  const int from = status_.port;
  // The old listener stops taking connections; those open through it (a
  // download, an https tunnel) go on until they end.
  proxy_->stopAccepting();
  const std::size_t open = proxy_->connectionCount();
  // A listener with open connections stays alive in draining_; one with none is destroyed when
  // proxy_ is overwritten.
  if (open > 0) draining_.push_back(std::move(proxy_));
  proxy_ = std::move(proxy);
  proxy_->start([this](const std::string& why) { listenerFailed(why); });
  status_.port = port;
  ++generation_;
  // The old port stays among the own ports until releaseDrained() frees its listener.
  updatePolicy();
  log_.line("engine: moved back to its usual port 127.0.0.1:" + std::to_string(port) + " from " +
            std::to_string(from) +
            (open > 0 ? "; " + std::to_string(open) + " open connections finish there" : ""));
}

void ProxyEngine::releaseDrained() {
  // A draining listener is freed once its last connection closes; the own ports are rebuilt only
  // when one was freed.
  if (std::erase_if(draining_, [](const auto& proxy) { return proxy->connectionCount() == 0; }) > 0)
    updatePolicy();
}

void ProxyEngine::check(std::function<void()> done) {
  releaseDrained();
  if (!status_.running) {
    done();
    return;
  }
  selfCheck(std::move(done));
}

void ProxyEngine::selfCheck(std::function<void()> done) {
  // With no control port to check against, the check is skipped and done runs at once.
  if (!status_.running || controlPort_ == 0) {
    done();
    return;
  }
  const int port = status_.port;
  runSelfCheck(io_, static_cast<std::uint16_t>(port), controlPort_, pid_, selfCheckToken_,
               options_.selfCheckTimeout,
               [this, alive = alive_, port, done = std::move(done)](bool ok, const std::string& why) {
                 if (!*alive) return;
                 // A check of a proxy that has since been replaced says nothing about the new one.
                 if (status_.running && status_.port == port) {
                   // The first result is logged either way: with no earlier check, wasOk is taken
                   // as !ok, so a first pass is logged as passed.
                   const bool wasOk = status_.lastCheckAt == 0 ? !ok : status_.lastCheckOk;
                   status_.lastCheckAt = wallClock_();
                   status_.lastCheckOk = ok;
                   status_.trafficOk = ok;
                   ++generation_;
                   if (!ok) {
                     log_.line("engine: self-check through the proxy failed: " + why);
                   } else if (!wasOk) {
                     log_.line("engine: self-check through the proxy passed");
                   }
                 }
                 done();
               });
}

HealthLookup ProxyEngine::healthLookup() const {
  // It reads counters_ live through this, so it sees health recorded after it was made; a provider
  // with no record is Unknown.
  return [this](std::string_view id) {
    const auto it = counters_.providers.find(std::string(id));
    return it == counters_.providers.end() ? Health::Unknown : it->second.health();
  };
}

void ProxyEngine::checkProvidersBriefly(std::function<void(const EngineStatus&)> done) {
  // The caller waits for the provider checks, but only briefly: a provider
  // that takes long shows as not (yet) carrying traffic.
  auto once = std::make_shared<std::function<void(const EngineStatus&)>>(std::move(done));
  auto timer = std::make_shared<boost::asio::steady_timer>(io_, options_.upWaitsForProviders);
  // The timer and the end of the checks both call finish. The first call takes the callback out of
  // once and cancels the timer, so the second finds it empty and returns. A provider slower than
  // the wait still records its result later.
  auto finish = [this, alive = alive_, once, timer] {
    if (!*alive || !*once) return;
    auto call = std::move(*once);
    *once = nullptr;
    timer->cancel();
    call(status_);
  };
  timer->async_wait([finish](error_code ec) {
    if (!ec) finish();
  });
  checkProviders(finish);
}

void ProxyEngine::checkProviders(std::function<void()> done) {
  const EngineSnapshot now = snapshot();
  if (!status_.running || now.providersInUse.empty()) {
    done();
    return;
  }
  // A countdown shared by the checks: with three providers in use, done runs on the third report.
  auto pending = std::make_shared<std::size_t>(now.providersInUse.size());
  auto shared = std::make_shared<std::function<void()>>(std::move(done));
  for (const auto& id : now.providersInUse) {
    checkProvider(id, [pending, shared] {
      if (--*pending == 0) (*shared)();
    });
  }
}

void ProxyEngine::checkProvider(const std::string& id, std::function<void()> done) {
  const RouteProvider* provider = nullptr;
  for (const auto& p : router_.input().providers) {
    if (p.id == id) provider = &p;
  }
  // A direct provider or an unknown id needs no check; done is still called, so the countdown
  // reaches zero.
  if (!provider || provider->upstream.kind == UpstreamKind::None) {
    done();
    return;
  }
  const Upstream upstream = provider->upstream;
  runProviderCheck(
      io_.get_executor(), upstream, options_.providerCheckTimeout,
      [this, alive = alive_, id, upstream, done = std::move(done)](bool ok, const std::string& why) {
        if (!*alive) return;
        ProviderHealth& health = counters_.providers[id];
        // Only a first check or a change of result, plus every failure, is logged.
        const bool changed = health.lastCheckAt == 0 || health.lastCheckOk != ok;
        health.lastCheckAt = wallClock_();
        health.lastCheckOk = ok;
        health.lastError = ok ? std::string() : why;
        // The failure streak feeds the back-off in scheduleProviderCheck() and resets to 0 on a
        // pass.
        failuresInARow_[id] = ok ? 0 : failuresInARow_[id] + 1;
        ++generation_;
        if (changed || !ok) {
          log_.line("engine: provider " + id + (ok ? " answers" : " check failed: " + why));
        }
        // Reported after every check, pass or fail, with an empty error on a pass.
        reportProviderHealth(id, upstream, health.lastCheckAt, health.lastError);
        scheduleProviderCheck(id, ok);
        done();
      });
}

void ProxyEngine::checkProviderNow(const std::string& id, std::function<void(const std::string& why)> done) {
  const RouteProvider* provider = nullptr;
  for (const auto& p : router_.input().providers) {
    if (p.id == id && p.upstream.kind != UpstreamKind::None) provider = &p;
  }
  if (!provider) return done("no provider \"" + id + "\" with an upstream");
  const HealthLookup health = healthLookup();
  // Each chosen site is routed with the current health, to see whether this provider carries any
  // of them.
  for (const auto& [domain, choice] : router_.input().sites) {
    const RouteDecision route = router_.routeSite(domain, health);
    if (route.kind == RouteDecision::Kind::Provider && route.providerId == id) {
      // A site uses it: the regular check, which also keeps its schedule.
      return checkProvider(id, [this, id, done = std::move(done)] {
        const auto it = counters_.providers.find(id);
        // The caller gets an empty reason on a pass, or when no record exists, and otherwise the
        // recorded error.
        done(it == counters_.providers.end() || it->second.lastCheckOk ? std::string()
                                                                       : it->second.lastError);
      });
    }
  }
  // No site uses it yet: the same check at its upstream, which asks no site,
  // without putting it on the regular schedule.
  const Upstream upstream = provider->upstream;
  runProviderCheck(io_.get_executor(), upstream, options_.providerCheckTimeout,
                   [this, alive = alive_, id, upstream, done = std::move(done)](bool ok, const std::string& why) {
                     // Unlike the regular check, the caller still hears back after the engine is
                     // gone.
                     if (!*alive) return done("the engine stopped");
                     log_.line("engine: provider " + id + (ok ? " answers" : " check failed: " + why));
                     reportProviderHealth(id, upstream, wallClock_(), ok ? std::string() : why);
                     done(ok ? std::string() : why);
                   });
}

void ProxyEngine::scheduleProviderCheck(const std::string& id, bool ok) {
  // One timer per provider, kept across checks. Setting a new expiry cancels any wait still
  // pending, so each provider has at most one scheduled check.
  auto& timer = checkTimers_[id];
  if (!timer) timer = std::make_unique<boost::asio::steady_timer>(io_);
  timer->expires_after(nextProviderCheck(ok, failuresInARow_[id], options_.providerCheckInterval));
  timer->async_wait([this, alive = alive_, id](error_code ec) {
    // A cancelled timer, a destroyed engine or a stopped proxy ends the schedule.
    if (ec || !*alive || !status_.running) return;
    const auto inUse = snapshot().providersInUse;
    // A provider no site uses any more drops off the schedule here, since no next check is set.
    if (std::find(inUse.begin(), inUse.end(), id) == inUse.end()) return;
    checkProvider(id, [] {});
  });
}

void ProxyEngine::listenerFailed(const std::string& why) {
  // The engine now counts as not running, so the next up() builds a new listener.
  status_.running = false;
  status_.portOpen = false;
  status_.fault = "proxy port " + std::to_string(status_.port) + " lost: " + why;
  status_.port = 0;
  ++generation_;
  log_.line("engine: " + status_.fault);
}

void ProxyEngine::stop() {
  for (auto& proxy : draining_) proxy->stop();
  draining_.clear();
  if (proxy_) {
    proxy_->stop();
    proxy_.reset();
    log_.line("engine: stopped");
  }
  // The cancelled timers' handlers get an error and return, which ends every schedule.
  for (auto& [id, timer] : checkTimers_) timer->cancel();
  status_ = EngineStatus{};
  ++generation_;
}

void ProxyEngine::setRoutes(RoutingInput routes) {
  const RoutingInput before = router_.input();
  router_ = Router(std::move(routes));
  // Health of providers that left the list, or whose way out changed, means nothing any more.
  std::map<std::string, ProviderHealth> kept;
  for (const auto& p : router_.input().providers) {
    if (p.upstream.kind == UpstreamKind::None) continue;
    // Health is kept only for a provider whose entry equals one in the previous routes.
    bool same = false;
    for (const auto& old : before.providers) same = same || old == p;
    if (!same) continue;
    if (auto it = counters_.providers.find(p.id); it != counters_.providers.end()) kept[p.id] = it->second;
  }
  counters_.providers = std::move(kept);
  // Counters of sites no longer chosen go with them.
  for (auto it = counters_.sites.begin(); it != counters_.sites.end();) {
    it = router_.input().sites.count(it->first) ? std::next(it) : counters_.sites.erase(it);
  }
  ++generation_;
  // Run after the counters are pruned, so routing uses only the health that was kept.
  closeRerouted();
  // A provider that a site now uses and that was never checked gets checked now.
  if (status_.running) {
    for (const auto& id : snapshot().providersInUse) {
      if (!counters_.providers.count(id) || counters_.providers[id].lastCheckAt == 0)
        checkProvider(id, [] {});
    }
  }
}

void ProxyEngine::closeRerouted() {
  const HealthLookup health = healthLookup();
  const auto stale = [this, &health](const ConnectionRoute& connection) {
    // A connection is stale when its host is now refused or its upstream differs; two direct
    // routes always match. A site moved from a provider to direct loses its connections, while one
    // that stays direct keeps them.
    const RouteDecision now = router_.decide(connection.host, health);
    if (now.kind == RouteDecision::Kind::Refused) return true;
    const bool bothDirect =
        now.upstream.kind == UpstreamKind::None && connection.upstream.kind == UpstreamKind::None;
    return !bothDirect && now.upstream != connection.upstream;
  };
  std::size_t closed = 0;
  if (proxy_) closed += proxy_->closeRerouted(stale);
  for (const auto& proxy : draining_) closed += proxy->closeRerouted(stale);
  if (closed > 0) {
    log_.line("engine: the routes changed; closed " + std::to_string(closed) +
              " connections that went another way out");
  }
}

EngineSnapshot ProxyEngine::snapshot() const {
  EngineSnapshot out = counters_;
  const HealthLookup health = healthLookup();
  for (const auto& [site, choice] : router_.input().sites) {
    const RouteDecision route = router_.routeSite(site, health);
    if (route.kind == RouteDecision::Kind::Refused) {
      // A site the router refuses is listed with the router's reason and counts no provider as in
      // use.
      out.unrouted.push_back({site, route.reason});
      continue;
    }
    if (route.kind != RouteDecision::Kind::Provider) continue;
    if (std::find(out.providersInUse.begin(), out.providersInUse.end(), route.providerId) ==
        out.providersInUse.end()) {
      out.providersInUse.push_back(route.providerId);
    }
    const auto it = counters_.providers.find(route.providerId);
    // A site whose provider is Down still counts that provider as in use, and is also listed as
    // unrouted.
    if (it != counters_.providers.end() && it->second.health() == Health::Down) {
      const std::string& why = it->second.lastError;
      out.unrouted.push_back({site, "its provider \"" + route.providerId + "\" does not carry traffic" +
                                        (why.empty() ? "" : " (" + why + ")")});
    }
  }
  return out;
}

}  // namespace vw::helperd
