/*
 * Runs the local forward proxy on a pool of event threads and keeps the proxy's status, routes and
 * provider health. The first worker's loop owns the listener: proxy_ and draining_ are changed
 * there through onListenerThread, which blocks its caller until the work has run. Routes, health,
 * policy and ports reach the sessions as an immutable Published snapshot, swapped under
 * publishMutex_ and versioned by an atomic counter, so each thread's Hooks relocks only after a
 * change. Counters flow the other way: each Hooks keeps its own, and snapshot() merges them with
 * health_. Provider checks, their timers and the self-check report on io_, guarded by alive_.
 */
#include "helperd/engine/proxy_engine.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <future>
#include <random>
#include <set>

#include "helperd/base/log.h"
#include "helperd/engine/provider_probe.h"
#include "helperd/engine/routing/pac.h"
#include "helperd/engine/self_check.h"

namespace vw::helperd {

using boost::system::error_code;

// This is the retry delay after failures: 5s for the first failure, doubling for each further one,
// capped at the interval. With a 60s interval, failures 1 through 5 give 5, 10, 20, 40 and 60
// seconds. A success or a non-positive count returns the full interval.
std::chrono::steady_clock::duration nextProviderCheck(bool ok, int failuresInARow,
                                                      std::chrono::steady_clock::duration interval) {
  if (ok || failuresInARow <= 0) return interval;
  std::chrono::steady_clock::duration delay = std::chrono::seconds(5);
  for (int i = 1; i < failuresInARow && delay < interval; ++i) delay *= 2;
  return std::min(delay, interval);
}

// The proxy's view of the engine, one per event thread and used on that
// thread only. Routes come from the engine's published snapshot, taken
// again only when it changed; counters go to this thread's own, which the
// engine sums when it reads them.
class ProxyEngine::Hooks final : public ProxyHooks {
 public:
  explicit Hooks(ProxyEngine& engine) : engine_(&engine) {}
  // Only once no session runs any more.
  void detach() { engine_ = nullptr; }

  // This thread's counters, read by the engine under `mutex`.
  struct Counters {
    EngineSnapshot totals;  // sites, providers' round trips and failures, PAC and chosen traffic
    // When each site's last request connected or failed: the latest of all
    // threads says what its lastError is.
    std::map<std::string, std::chrono::steady_clock::time_point> outcomeAt;
  };
  // Guards counters. It is taken by this thread for each event and by the engine in snapshot() and
  // setRoutes().
  std::mutex mutex;
  Counters counters;
  // Bumped on each counter change with relaxed ordering. ProxyEngine::generation sums these, so
  // the sum tells only that something changed, not what.
  std::atomic<std::uint64_t> generation{0};

  // ProxyHooks:
  RouteDecision route(std::string_view host) override {
    // After detach every route is refused, so no connection starts through an engine that is going
    // away.
    if (!engine_) return refusedAll();
    const Published& now = current();
    const auto& health = *now.health;
    // A provider missing from the published health map reads as Unknown.
    return now.router->decide(host, [&health](std::string_view id) {
      const auto it = health.find(id);
      return it == health.end() ? Health::Unknown : it->second;
    });
  }
  std::shared_ptr<const DestinationPolicy> policy() override {
    // Once detached, each call returns a fresh, default policy.
    return engine_ ? current().policy : std::make_shared<DestinationPolicy>();
  }
  std::string pacScript(std::uint16_t port) override {
    std::vector<std::string> sites;
    if (engine_) {
      const Published& now = current();
      for (const auto& [site, choice] : now.router->input().sites) sites.push_back(site);
      // A client still on a listener the engine has moved away from learns the current port.
      if (now.port > 0) port = now.port;
    }
    // Every chosen site is listed whatever its route. The port is the published one when it is
    // non-zero, otherwise the port the client reached.
    return vw::helperd::pacScript(sites, port);
  }
  void pacServed(std::uint16_t port) override {
    if (!engine_) return;
    const double now = engine_->wallClock_();
    const std::lock_guard lock(mutex);
    counters.totals.pacFetchedAt = now;
    counters.totals.pacFetchedPort = port;
    changed();
  }
  void started(const RouteDecision& route, std::uint16_t port) override {
    if (!engine_ || route.site.empty()) return;
    const double now = engine_->wallClock_();
    const std::lock_guard lock(mutex);
    // operator[] creates the site's entry on first use; setRoutes erases entries of sites no
    // longer chosen.
    SiteTraffic& site = counters.totals.sites[route.site];
    ++site.requests;
    site.lastUsedAt = now;
    counters.totals.chosenTrafficAt = now;
    counters.totals.chosenTrafficPort = port;
    changed();
  }
  void connected(const RouteDecision& route) override {
    // A request to no chosen site and through no provider changes nothing the status shows.
    if (!engine_ || (route.site.empty() && route.kind != RouteDecision::Kind::Provider)) return;
    const double now = engine_->wallClock_();
    {
      const std::lock_guard lock(mutex);
      if (!route.site.empty()) {
        // A success clears the site's last error and stamps its time, so snapshot() can prefer it
        // over an older failure seen on another thread.
        counters.totals.sites[route.site].lastError.clear();
        counters.outcomeAt[route.site] = std::chrono::steady_clock::now();
      }
      if (route.kind == RouteDecision::Kind::Provider) {
        ProviderHealth& health = counters.totals.providers[route.providerId];
        ++health.roundTrips;
        health.lastRoundTripAt = now;
      }
      changed();
    }
    // Only a request that changes what routing knows of the provider goes past this thread.
    if (route.kind == RouteDecision::Kind::Provider) {
      // The health read comes from this thread's cached snapshot. A provider missing or not Up
      // there is reported, possibly more than once, until a new publish reaches this thread.
      const auto& health = *current().health;
      const auto it = health.find(route.providerId);
      if (it == health.end() || it->second != Health::Up) engine_->requestWorked(route, now);
    }
  }
  void failed(const RouteDecision& route, const std::string& why, bool upstreamFault) override {
    if (!engine_) return;
    const double now = engine_->wallClock_();
    // Only failures blamed on the upstream, on a provider route, count against the provider. A
    // site's lastError is set for any failure.
    const bool providerFault = upstreamFault && route.kind == RouteDecision::Kind::Provider;
    {
      const std::lock_guard lock(mutex);
      if (!route.site.empty()) {
        counters.totals.sites[route.site].lastError = why;
        counters.outcomeAt[route.site] = std::chrono::steady_clock::now();
      }
      if (providerFault) {
        ProviderHealth& health = counters.totals.providers[route.providerId];
        ++health.failures;
        health.lastFailureAt = now;
      }
      changed();
    }
    // This call is made after mutex is released, so the engine's healthMutex_ and publishMutex_
    // are never taken while this thread's counters are locked.
    if (providerFault) engine_->requestFailed(route, why, now);
  }
  void carried(const std::string& site, std::uint64_t sent, std::uint64_t received) override {
    if (!engine_) return;
    const std::lock_guard lock(mutex);
    SiteTraffic& traffic = counters.totals.sites[site];
    traffic.bytesSent += sent;
    traffic.bytesReceived += received;
    changed();
  }
  bool isSelfCheck(std::string_view token) override {
    // The empty check keeps an empty token from ever matching.
    return engine_ && !engine_->selfCheckToken_.empty() && token == engine_->selfCheckToken_;
  }
  // Returns 0 once detached.
  std::uint16_t controlPort() override { return engine_ ? current().controlPort : 0; }

 private:
  static RouteDecision refusedAll() {
    RouteDecision r;
    r.kind = RouteDecision::Kind::Refused;
    r.reason = "the engine is stopping";
    return r;
  }

  void changed() { generation.fetch_add(1, std::memory_order_relaxed); }

  // The engine's snapshot; the lock only when a new one was published.
  const Published& current() {
    // publish() bumps the version while holding publishMutex_, and both the pointer and the
    // version are read under that lock, so the cached pair always matches. The returned reference
    // stays valid until this thread calls current() again, since cached_ holds the snapshot.
    if (!cached_ || engine_->publishedVersion_.load(std::memory_order_acquire) != cachedVersion_) {
      const std::lock_guard lock(engine_->publishMutex_);
      cached_ = engine_->published_;
      cachedVersion_ = engine_->publishedVersion_.load(std::memory_order_relaxed);
    }
    return *cached_;
  }

  ProxyEngine* engine_;
  std::shared_ptr<const Published> cached_;
  std::uint64_t cachedVersion_ = 0;
};

// An event thread of the sessions.
struct ProxyEngine::Worker {
  // With a concurrency hint of 1, each worker's loop is run only by its own thread.
  boost::asio::io_context io{1};
  // Keeps run() from returning while the loop has no work; the destructor ends the loop with
  // stop() instead.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy{io.get_executor()};
  // Unused but for its side effect: the event loop opens its descriptors
  // now, not at the thread's first connection, so that the engine's count
  // of open files does not grow with its first requests.
  boost::asio::steady_timer opened{io};
  std::thread thread;
};

namespace {

// Returns 32 hex characters, each from one std::random_device draw taken modulo 16.
std::string randomToken() {
  std::random_device random;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out += kHex[random() % 16];
  return out;
}

// An explicit count is used as asked, up to four times kMaxThreads. Otherwise the core count is
// clamped to 1..kMaxThreads, so an unknown count (0) gives 1.
int engineThreads(int wanted) {
  if (wanted > 0) return std::min(wanted, 4 * ProxyEngine::kMaxThreads);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, ProxyEngine::kMaxThreads);
}

}  // namespace

// hooks_[i] and workers_[i] pair by index, which makeProxy relies on when it builds lanes.
ProxyEngine::ProxyEngine(boost::asio::io_context& io, Log& log, Options options, WallClock wallClock)
    : io_(io),
      log_(log),
      options_(std::move(options)),
      wallClock_(std::move(wallClock)),
      selfCheckToken_(randomToken()) {
  const int threads = engineThreads(options_.threads);
  for (int i = 0; i < threads; ++i) {
    hooks_.push_back(std::make_shared<Hooks>(*this));
    auto worker = std::make_unique<Worker>();
    // The io_context lives in a heap-allocated Worker, so its address stays fixed as workers_
    // grows.
    worker->thread = std::thread([io = &worker->io] { io->run(); });
    // Named, so that a look at the process tells them apart.
    ::pthread_setname_np(worker->thread.native_handle(), ("vw-engine-" + std::to_string(i)).c_str());
    workers_.push_back(std::move(worker));
  }
}

// alive_ is cleared first, so callbacks and timers that run later do nothing. The listener and
// draining proxies are then dropped on the first thread while its loop still runs.
ProxyEngine::~ProxyEngine() {
  *alive_ = false;
  onListenerThread([this] {
    draining_.clear();
    proxy_.reset();
  });
  // Connections still closing are dropped with their threads' queues.
  for (auto& worker : workers_) {
    // Each loop is stopped and its thread joined before any Worker is destroyed.
    worker->io.stop();
    worker->thread.join();
  }
  // The first thread's loop goes last: every thread's sessions share the
  // idle pool, whose sweep runs there.
  while (!workers_.empty()) workers_.pop_back();
  // Anything still holding a Hooks after this finds engine_ null and gets refusals or defaults.
  for (auto& hooks : hooks_) hooks->detach();
}

// Blocks until work has run on the first worker. work and done live on the caller's stack, which
// is sound only because of this wait. It must not be called from the first worker's own thread,
// which would then wait on itself.
void ProxyEngine::onListenerThread(const std::function<void()>& work) {
  std::promise<void> done;
  boost::asio::post(workers_.front()->io, [&work, &done] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// Lane i pairs worker i's loop with hooks i; the proxy's own loop is the first worker's.
std::unique_ptr<ForwardProxy> ProxyEngine::makeProxy() {
  std::vector<ForwardProxy::Lane> lanes;
  for (std::size_t i = 0; i < workers_.size(); ++i) lanes.push_back({&workers_[i]->io, hooks_[i]});
  return std::make_unique<ForwardProxy>(workers_.front()->io, log_, options_.limits, std::move(lanes));
}

// The returned callback may be called from any thread and posts to io_. The alive_ copy and the
// pointer comparison make it ignore a destroyed engine or a proxy already replaced, such as one
// moveTo put in draining_.
std::function<void(const std::string&)> ProxyEngine::listenerFailedOn(const ForwardProxy* proxy) {
  return [this, alive = alive_, proxy](const std::string& why) {
    boost::asio::post(io_, [this, alive, proxy, why] {
      // Only the listener the engine still has counts.
      if (*alive && proxy_.get() == proxy) listenerFailed(why);
    });
  };
}

// This is copy-on-write: readers keep the old snapshot unchanged. The version is bumped under the
// lock with release ordering, so Hooks::current sees the new version only once published_ is set.
void ProxyEngine::publish(const std::function<void(Published&)>& change) {
  const std::lock_guard lock(publishMutex_);
  auto next = std::make_shared<Published>(*published_);
  change(*next);
  published_ = std::move(next);
  publishedVersion_.fetch_add(1, std::memory_order_release);
}

// The caller holds healthMutex_, so the lock order is healthMutex_ first, then publishMutex_.
void ProxyEngine::publishHealthLocked() {
  auto health = std::make_shared<std::map<std::string, Health, std::less<>>>();
  for (const auto& [id, h] : health_) health->emplace(id, h.health());
  publish([&health](Published& p) { p.health = std::move(health); });
}

// Called from a session thread. lastRoundTripAt takes the maximum because threads may report out
// of order. Down is read before the update, so the report below fires only when a Down provider
// carries a request.
void ProxyEngine::requestWorked(const RouteDecision& route, double at) {
  bool wasDown = false;
  {
    const std::lock_guard lock(healthMutex_);
    ProviderHealth& health = health_[route.providerId];
    wasDown = health.health() == Health::Down;
    health.lastRoundTripAt = std::max(health.lastRoundTripAt, at);
    publishHealthLocked();
  }
  // A provider that failed a request and now carries one is shown working again at once.
  if (wasDown) postProviderHealth(route.providerId, route.upstream, at, "");
}

void ProxyEngine::requestFailed(const RouteDecision& route, const std::string& why, double at) {
  {
    const std::lock_guard lock(healthMutex_);
    ProviderHealth& health = health_[route.providerId];
    health.lastFailureAt = std::max(health.lastFailureAt, at);
    publishHealthLocked();
  }
  log_.line("engine: " + route.site + " through provider " + route.providerId + " failed: " + why);
  // The providers list must not call a provider working while the sites it serves fail.
  postProviderHealth(route.providerId, route.upstream, at, why);
}

// id, upstream and error are copied into the task, so the caller's references need not outlive it;
// reportProviderHealth then runs on io_.
void ProxyEngine::postProviderHealth(const std::string& id, const Upstream& upstream, double at,
                                     const std::string& error) {
  boost::asio::post(io_, [this, alive = alive_, id, upstream, at, error] {
    if (*alive) reportProviderHealth(id, upstream, at, error);
  });
}

// The engine's own counter plus every thread's counter. It only grows, so callers can compare
// values only for inequality.
std::uint64_t ProxyEngine::generation() const {
  std::uint64_t sum = generation_;
  for (const auto& hooks : hooks_) sum += hooks->generation.load(std::memory_order_relaxed);
  return sum;
}

void ProxyEngine::setSelfCheckTarget(std::uint16_t controlPort, int pid) {
  controlPort_ = controlPort;
  pid_ = pid;
  updatePolicy();
}

// The policy receives the engine's own ports: the control port, the current listener and every
// draining listener, with zeros left out. The published port is 0 while the proxy is not running.
void ProxyEngine::updatePolicy() {
  // A fresh object: connections under way keep the one they started with.
  auto policy = std::make_shared<DestinationPolicy>();
  std::vector<std::uint16_t> own;
  if (controlPort_) own.push_back(controlPort_);
  if (status_.port) own.push_back(static_cast<std::uint16_t>(status_.port));
  for (const auto& proxy : draining_) own.push_back(proxy->port());
  policy->setOwnPorts(std::move(own));
  const auto port = static_cast<std::uint16_t>(status_.running ? status_.port : 0);
  publish([&](Published& p) {
    p.policy = std::move(policy);
    p.port = port;
    p.controlPort = controlPort_;
  });
}

void ProxyEngine::up(int preferredPort, std::function<void(const EngineStatus&)> done) {
  bool accepting = false;
  // accepting() is read on the listener's thread.
  if (proxy_) onListenerThread([&] { accepting = proxy_->accepting(); });
  const bool healthy = status_.running && status_.trafficOk && accepting;
  // A value outside 1..65535 becomes 0, meaning no preference.
  const std::uint16_t preferred =
      (preferredPort > 0 && preferredPort <= 65535) ? static_cast<std::uint16_t>(preferredPort) : 0;
  releaseDrained();
  if (healthy) {
    // Nothing to repair: dropping the user's open connections would only hurt.
    if (preferred != 0 && preferred != status_.port) moveTo(preferred);
    // Even when healthy, the self-check and a brief provider check run before done receives the
    // status.
    selfCheck([this, done = std::move(done)]() mutable { checkProvidersBriefly(std::move(done)); });
    return;
  }
  if (proxy_) {
    log_.line("engine: restarting the proxy");
    onListenerThread([this] {
      proxy_->stop();
      proxy_.reset();
    });
  }
  std::string error;
  std::optional<std::uint16_t> port;
  onListenerThread([&] {
    auto proxy = makeProxy();
    // listen binds within options_.ports, trying preferred when given. On failure it returns
    // nothing and fills error, and the new proxy is dropped.
    port = proxy->listen(options_.ports, preferred, error);
    if (!port) return;
    proxy_ = std::move(proxy);
    // The proxy is started only after a successful bind, with a failure callback tied to this very
    // proxy.
    proxy_->start(listenerFailedOn(proxy_.get()));
  });
  ++generation_;
  if (!port) {
    // The whole status is reset, so running is false and port is 0 while fault says why.
    status_ = EngineStatus{};
    status_.fault = "no free proxy port in " + options_.ports.text() + " on 127.0.0.1 (" + error + ")";
    log_.line("engine: cannot start: " + status_.fault);
    updatePolicy();
    done(status_);
    return;
  }
  status_ = EngineStatus{};
  status_.running = true;
  status_.portOpen = true;
  status_.port = *port;
  updatePolicy();
  log_.line("engine: proxy listening on 127.0.0.1:" + std::to_string(*port));
  selfCheck([this, done = std::move(done)]() mutable { checkProvidersBriefly(std::move(done)); });
}

// The new port is bound before the old listener is touched, so a failed bind leaves the current
// listener serving as before.
void ProxyEngine::moveTo(std::uint16_t port) {
  std::string error;
  bool moved = false;
  std::size_t open = 0;
  onListenerThread([&] {
    auto proxy = makeProxy();
    if (!proxy->listen(PortRange{port, port}, port, error)) return;
    // The old listener stops taking connections; those open through it (a
    // download, an https tunnel) go on until they end.
    proxy_->stopAccepting();
    open = proxy_->connectionCount();
    // A listener with no open connections is destroyed here. One with connections waits in
    // draining_ until releaseDrained finds it empty.
    if (open > 0) draining_.push_back(std::move(proxy_));
    proxy_ = std::move(proxy);
    proxy_->start(listenerFailedOn(proxy_.get()));
    moved = true;
  });
  if (!moved) {
    // Still held; the next check tries again.
    log_.line("engine: its usual port is not free yet: " + error);
    return;
  }
  const int from = status_.port;
  status_.port = port;
  ++generation_;
  // The policy is rebuilt so that it includes both the new port and any draining one.
  updatePolicy();
  log_.line("engine: moved back to its usual port 127.0.0.1:" + std::to_string(port) + " from " +
            std::to_string(from) +
            (open > 0 ? "; " + std::to_string(open) + " open connections finish there" : ""));
}

void ProxyEngine::releaseDrained() {
  if (draining_.empty()) return;
  std::size_t released = 0;
  onListenerThread([&] {
    // Connection counts are read on the listener's thread; empty listeners are destroyed there.
    released = std::erase_if(draining_, [](const auto& proxy) { return proxy->connectionCount() == 0; });
  });
  if (released > 0) updatePolicy();
}

void ProxyEngine::check(std::function<void()> done) {
  releaseDrained();
  if (!status_.running) {
    done();
    return;
  }
  selfCheck(std::move(done));
}

// Skipped, with done called at once, while the proxy is not running or before setSelfCheckTarget
// has given a control port.
void ProxyEngine::selfCheck(std::function<void()> done) {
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
                   // On the first check wasOk is the opposite of ok, so a first pass is logged.
                   // Later, a pass is logged only after a failure; every failure is logged.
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
                 // done is called even when the result was ignored because the proxy has since
                 // been replaced.
                 done();
               });
}

// Captures the current health map by shared pointer, so the lookup is a fixed picture that later
// publishes do not change.
HealthLookup ProxyEngine::healthLookup() const {
  std::shared_ptr<const std::map<std::string, Health, std::less<>>> health;
  {
    const std::lock_guard lock(publishMutex_);
    health = published_->health;
  }
  return [health = std::move(health)](std::string_view id) {
    const auto it = health->find(id);
    return it == health->end() ? Health::Unknown : it->second;
  };
}

void ProxyEngine::checkProvidersBriefly(std::function<void(const EngineStatus&)> done) {
  // The caller waits for the provider checks, but only briefly: a provider
  // that takes long shows as not (yet) carrying traffic.
  auto once = std::make_shared<std::function<void(const EngineStatus&)>>(std::move(done));
  auto timer = std::make_shared<boost::asio::steady_timer>(io_, options_.upWaitsForProviders);
  auto finish = [this, alive = alive_, once, timer] {
    if (!*alive || !*once) return;
    auto call = std::move(*once);
    *once = nullptr;
    timer->cancel();
    call(status_);
  };
  // A cancelled wait, which carries an error, does nothing. A fired timer ends the wait with the
  // status as it stands.
  timer->async_wait([finish](error_code ec) {
    if (!ec) finish();
  });
  checkProviders(finish);
}

// One shared countdown covers all providers in use, and done runs when the last check reports.
// With no providers, or while not running, done runs at once.
void ProxyEngine::checkProviders(std::function<void()> done) {
  const EngineSnapshot now = snapshot();
  if (!status_.running || now.providersInUse.empty()) {
    done();
    return;
  }
  auto pending = std::make_shared<std::size_t>(now.providersInUse.size());
  auto shared = std::make_shared<std::function<void()>>(std::move(done));
  for (const auto& id : now.providersInUse) {
    checkProvider(id, [pending, shared] {
      if (--*pending == 0) (*shared)();
    });
  }
}

// Looks the id up in the current route input, where the last matching entry wins. An unknown id or
// a provider without an upstream finishes at once, without a check.
void ProxyEngine::checkProvider(const std::string& id, std::function<void()> done) {
  const RouteProvider* provider = nullptr;
  for (const auto& p : router_->input().providers) {
    if (p.id == id) provider = &p;
  }
  if (!provider || provider->upstream.kind == UpstreamKind::None) {
    done();
    return;
  }
  const Upstream upstream = provider->upstream;
  runProviderCheck(
      io_.get_executor(), upstream, options_.providerCheckTimeout,
      [this, alive = alive_, id, upstream, done = std::move(done)](bool ok, const std::string& why) {
        if (!*alive) return;
        bool changed = false;
        double at = 0;
        std::string error;
        {
          const std::lock_guard lock(healthMutex_);
          ProviderHealth& health = health_[id];
          // Logged below only on the first check, on a change of result, or on any failure.
          changed = health.lastCheckAt == 0 || health.lastCheckOk != ok;
          health.lastCheckAt = at = wallClock_();
          health.lastCheckOk = ok;
          health.lastError = error = ok ? std::string() : why;
          publishHealthLocked();
        }
        // failuresInARow_ is kept outside healthMutex_; scheduleProviderCheck reads it for the
        // backoff.
        failuresInARow_[id] = ok ? 0 : failuresInARow_[id] + 1;
        ++generation_;
        if (changed || !ok) {
          log_.line("engine: provider " + id + (ok ? " answers" : " check failed: " + why));
        }
        // The report and the next schedule follow only after healthMutex_ is released.
        reportProviderHealth(id, upstream, at, error);
        scheduleProviderCheck(id, ok);
        done();
      });
}

// When some site routes to the provider, the regular check runs and its error is read back from
// health_. Otherwise a one-off check reports the result but leaves health_ and the schedule
// untouched.
void ProxyEngine::checkProviderNow(const std::string& id, std::function<void(const std::string& why)> done) {
  const RouteProvider* provider = nullptr;
  for (const auto& p : router_->input().providers) {
    if (p.id == id && p.upstream.kind != UpstreamKind::None) provider = &p;
  }
  if (!provider) return done("no provider \"" + id + "\" with an upstream");
  const HealthLookup health = healthLookup();
  for (const auto& [domain, choice] : router_->input().sites) {
    // Each site is routed against the current health, so a provider counts as used only when a
    // site would pick it now.
    const RouteDecision route = router_->routeSite(domain, health);
    if (route.kind == RouteDecision::Kind::Provider && route.providerId == id) {
      // A site uses it: the regular check, which also keeps its schedule.
      return checkProvider(id, [this, id, done = std::move(done)] {
        std::string why;
        {
          const std::lock_guard lock(healthMutex_);
          const auto it = health_.find(id);
          // why stays empty when the check passed or the provider has no entry.
          if (it != health_.end() && !it->second.lastCheckOk) why = it->second.lastError;
        }
        done(why);
      });
    }
  }
  // No site uses it yet: the same check at its upstream, which asks no site,
  // without putting it on the regular schedule.
  const Upstream upstream = provider->upstream;
  runProviderCheck(
      io_.get_executor(), upstream, options_.providerCheckTimeout,
      [this, alive = alive_, id, upstream, done = std::move(done)](bool ok, const std::string& why) {
        // Unlike the regular check, done is still called, with a reason, when the engine has gone
        // away.
        if (!*alive) return done("the engine stopped");
        log_.line("engine: provider " + id + (ok ? " answers" : " check failed: " + why));
        reportProviderHealth(id, upstream, wallClock_(), ok ? std::string() : why);
        done(ok ? std::string() : why);
      });
}

// Each provider id has one reused timer. expires_after cancels a pending wait, whose handler then
// sees an error and returns, so only the newest schedule fires.
void ProxyEngine::scheduleProviderCheck(const std::string& id, bool ok) {
  auto& timer = checkTimers_[id];
  if (!timer) timer = std::make_unique<boost::asio::steady_timer>(io_);
  timer->expires_after(nextProviderCheck(ok, failuresInARow_[id], options_.providerCheckInterval));
  timer->async_wait([this, alive = alive_, id](error_code ec) {
    // When the timer fires, the check runs only while the proxy runs and a site still routes to
    // the provider. Otherwise the chain ends until setRoutes or up starts it again.
    if (ec || !*alive || !status_.running) return;
    const auto inUse = snapshot().providersInUse;
    if (std::find(inUse.begin(), inUse.end(), id) == inUse.end()) return;
    checkProvider(id, [] {});
  });
}

void ProxyEngine::listenerFailed(const std::string& why) {
  status_.running = false;
  status_.portOpen = false;
  status_.fault = "proxy port " + std::to_string(status_.port) + " lost: " + why;
  status_.port = 0;
  ++generation_;
  updatePolicy();
  log_.line("engine: " + status_.fault);
}

// Draining listeners are stopped too, so their connections end. Check timers are cancelled and the
// status reset.
void ProxyEngine::stop() {
  bool stopped = false;
  onListenerThread([&] {
    for (auto& proxy : draining_) proxy->stop();
    draining_.clear();
    if (proxy_) {
      proxy_->stop();
      proxy_.reset();
      stopped = true;
    }
  });
  if (stopped) log_.line("engine: stopped");
  for (auto& [id, timer] : checkTimers_) timer->cancel();
  status_ = EngineStatus{};
  ++generation_;
  updatePolicy();
}

// A provider's health is kept only when it has an upstream and its entry equals one in the
// previous input in full, upstream included.
void ProxyEngine::setRoutes(RoutingInput routes) {
  const RoutingInput before = router_->input();
  router_ = std::make_shared<const Router>(std::move(routes));
  // Health of providers that left the list, or whose way out changed, means nothing any more.
  std::set<std::string, std::less<>> kept;
  for (const auto& p : router_->input().providers) {
    if (p.upstream.kind == UpstreamKind::None) continue;
    bool same = false;
    for (const auto& old : before.providers) same = same || old == p;
    if (same) kept.insert(p.id);
  }
  const auto& sites = router_->input().sites;
  const auto gone = [&kept](const auto& entry) { return !kept.count(entry.first); };
  // Counters of sites no longer chosen go with them.
  const auto unchosen = [&sites](const auto& entry) { return !sites.count(entry.first); };
  // Each thread's counters are pruned under that thread's mutex.
  for (auto& hooks : hooks_) {
    const std::lock_guard lock(hooks->mutex);
    std::erase_if(hooks->counters.totals.providers, gone);
    std::erase_if(hooks->counters.totals.sites, unchosen);
    std::erase_if(hooks->counters.outcomeAt, unchosen);
  }
  {
    // Router and health are published in one swap, so no thread sees the new routes paired with
    // the old provider health.
    const std::lock_guard lock(healthMutex_);
    std::erase_if(health_, gone);
    auto health = std::make_shared<std::map<std::string, Health, std::less<>>>();
    for (const auto& [id, h] : health_) health->emplace(id, h.health());
    publish([&](Published& p) {
      p.router = router_;
      p.health = std::move(health);
    });
  }
  ++generation_;
  // Runs after the publish, so the staleness judgement uses the new routes and pruned health.
  closeRerouted();
  // A provider that a site now uses and that was never checked gets checked now.
  if (status_.running) {
    for (const auto& id : snapshot().providersInUse) {
      bool checked = false;
      {
        const std::lock_guard lock(healthMutex_);
        const auto it = health_.find(id);
        checked = it != health_.end() && it->second.lastCheckAt != 0;
      }
      // Only providers never checked are started here; the rest keep their own timers.
      if (!checked) checkProvider(id, [] {});
    }
  }
}

// A connection is stale when its host is now refused, or when the newly chosen upstream differs
// from the one it uses. Two direct connections count as the same however else their Upstream
// values differ.
void ProxyEngine::closeRerouted() {
  // The sessions' threads judge their idle connections themselves: the
  // judgement holds its own routes and health.
  const auto stale = [router = router_, health = healthLookup()](const ConnectionRoute& connection) {
    const RouteDecision now = router->decide(connection.host, health);
    if (now.kind == RouteDecision::Kind::Refused) return true;
    const bool bothDirect =
        now.upstream.kind == UpstreamKind::None && connection.upstream.kind == UpstreamKind::None;
    return !bothDirect && now.upstream != connection.upstream;
  };
  // The proxies change only while this thread waits for the listener's.
  std::size_t closed = 0;
  if (proxy_) closed += proxy_->closeRerouted(stale);
  for (const auto& proxy : draining_) closed += proxy->closeRerouted(stale);
  if (closed > 0) {
    log_.line("engine: the routes changed; closed " + std::to_string(closed) +
              " connections that went another way out");
  }
}

EngineSnapshot ProxyEngine::snapshot() const {
  EngineSnapshot out;
  {
    const std::lock_guard lock(healthMutex_);
    // Engine-side health comes first, so the threads' round trips and failures add onto it.
    for (const auto& [id, health] : health_) out.providers[id] = health;
  }
  std::map<std::string, std::chrono::steady_clock::time_point> outcomeAt;
  for (const auto& hooks : hooks_) {
    const std::lock_guard lock(hooks->mutex);
    const EngineSnapshot& part = hooks->counters.totals;
    // The PAC fetch and chosen traffic take the latest time across threads, together with that
    // thread's port.
    if (part.pacFetchedAt > out.pacFetchedAt) {
      out.pacFetchedAt = part.pacFetchedAt;
      out.pacFetchedPort = part.pacFetchedPort;
    }
    if (part.chosenTrafficAt > out.chosenTrafficAt) {
      out.chosenTrafficAt = part.chosenTrafficAt;
      out.chosenTrafficPort = part.chosenTrafficPort;
    }
    for (const auto& [site, traffic] : part.sites) {
      SiteTraffic& sum = out.sites[site];
      sum.requests += traffic.requests;
      sum.bytesSent += traffic.bytesSent;
      sum.bytesReceived += traffic.bytesReceived;
      sum.lastUsedAt = std::max(sum.lastUsedAt, traffic.lastUsedAt);
      // The last outcome of any thread is the site's.
      if (const auto at = hooks->counters.outcomeAt.find(site); at != hooks->counters.outcomeAt.end()) {
        // Ties go to the later thread in hooks_ order. A thread with no outcome recorded for the
        // site adds its counts but not its lastError.
        if (auto& latest = outcomeAt[site]; at->second >= latest) {
          latest = at->second;
          sum.lastError = traffic.lastError;
        }
      }
    }
    for (const auto& [id, health] : part.providers) {
      ProviderHealth& sum = out.providers[id];
      sum.roundTrips += health.roundTrips;
      sum.failures += health.failures;
      sum.lastRoundTripAt = std::max(sum.lastRoundTripAt, health.lastRoundTripAt);
      sum.lastFailureAt = std::max(sum.lastFailureAt, health.lastFailureAt);
    }
  }
  // Each chosen site is routed against the current health. Refused sites are listed with their
  // reason, and each provider a site routes to appears once in providersInUse, in site order.
  const HealthLookup health = healthLookup();
  for (const auto& [site, choice] : router_->input().sites) {
    const RouteDecision route = router_->routeSite(site, health);
    if (route.kind == RouteDecision::Kind::Refused) {
      out.unrouted.push_back({site, route.reason});
      continue;
    }
    if (route.kind != RouteDecision::Kind::Provider) continue;
    if (std::find(out.providersInUse.begin(), out.providersInUse.end(), route.providerId) ==
        out.providersInUse.end()) {
      out.providersInUse.push_back(route.providerId);
    }
    const auto it = out.providers.find(route.providerId);
    // A site whose provider is Down is also listed as unrouted, with the provider's last error
    // when there is one.
    if (it != out.providers.end() && it->second.health() == Health::Down) {
      const std::string& why = it->second.lastError;
      out.unrouted.push_back({site, "its provider \"" + route.providerId + "\" does not carry traffic" +
                                        (why.empty() ? "" : " (" + why + ")")});
    }
  }
  return out;
}

}  // namespace vw::helperd
