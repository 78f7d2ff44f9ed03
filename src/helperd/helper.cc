/*
 * Implements the helper's control operations on top of a shared state store, the providers catalog
 * and the engine. Every edit goes through change(): a job on `work_` locks the store, takes in
 * what other processes saved, applies the edit to a copy of `stored_`, and saves only when the
 * copy differs. A completion on the event thread then copies the result into `state_`, resyncs
 * routes and bumps `generation_`. That counter, together with the engine's own generation and the
 * wall-clock second, decides when statusBody() rebuilds its cached JSON. syncRoutes() hands the
 * engine a RoutingInput only when it differs from the last one sent. start() must run first, and
 * healthTick() periodically re-reads the store and keeps the engine in line with `engineWanted`
 * and the stored proxy port.
 */
#include "helperd/helper.h"

#include <set>

#include "helperd/base/blocking_work.h"
#include "helperd/base/log.h"
#include "helperd/engine/upstream/ssh_tunnel.h"
#include "helperd/state/provider_catalog.h"
#include "helperd/state/site_rules.h"
#include "helperd/state/state_store.h"
#include "linux/net/socket_owner.h"

namespace vw::helperd {

using nlohmann::json;
using Kind = Outcome::Kind;

namespace {

// How the engine reaches a provider: an SSH server through its tunnel's
// SOCKS5 port. While no tunnel runs, that port refuses, and the sites
// through it fail closed.
Upstream routedUpstream(const Provider& p, const SshTunnels* ssh) {
  // Non-SSH providers route as they are. An SSH provider becomes a loopback SOCKS5 upstream on its
  // tunnel's local port, or on port 0 when there is no SshTunnels or no state for that id.
  if (p.kind != UpstreamKind::Ssh) return p.upstream();
  Upstream local;
  local.kind = UpstreamKind::Socks5;
  local.host = "127.0.0.1";
  const SshTunnels::State* tunnel = ssh ? ssh->state(p.id) : nullptr;
  local.port = tunnel ? tunnel->localPort : 0;
  return local;
}

}  // namespace

// `inlineWork_` is declared before `work_`, so it is built first and `work_` can bind to it when
// no `work` is passed.
Helper::Helper(HelperIdentity identity, StateStore& store, ProviderCatalog& providers, EngineControl& engine,
               Log& log, WallClock wallClock, BlockingWork* work)
    : identity_(std::move(identity)),
      store_(store),
      providers_(providers),
      engine_(engine),
      log_(log),
      wallClock_(std::move(wallClock)),
      inlineWork_(work ? nullptr : std::make_unique<InlineWork>()),
      work_(work ? *work : *inlineWork_) {}

Helper::~Helper() = default;

void Helper::start() {
  // Blocking load on the event thread; `stored_` and `state_` start out equal.
  stored_ = store_.loadAtStartup();
  state_ = stored_;
  storeProblem_ = store_.problem();
  ++generation_;
  log_.line("state: " + std::to_string(state_.sites.size()) + " sites, " +
            std::to_string(state_.pendingSeeds.seeds.size()) + " pending seeds, engine " +
            (state_.engineWanted ? "wanted" : "not wanted"));
  // Refreshed before fetchSecrets() and syncRoutes(), so both see the current providers list.
  providers_.refresh();
  // Queued before the engine is brought up, so that it starts with the passwords.
  fetchSecrets();
  checkFileModes();
  // The first call always sends routes, because `routesSent_` is still empty.
  syncRoutes();
  if (state_.engineWanted) {
    log_.line("engine was up before; bringing it up again");
    // The outcome is dropped. A failure shows up in the status problems, and healthTick() retries
    // because `engineWanted` stays true.
    bringUp([](const Outcome&) {});
  }
}

namespace {

// What a job on the store hands back to the event thread.
struct StoreResult {
  // Defaults to Ok with an empty body; healthTick() never reads it.
  Outcome outcome = Outcome::ok({});
  std::optional<HelperState> state;      // the store's state, when it changed
  // nullopt leaves `saveError_` untouched, an empty string clears it, and text records the
  // failure.
  std::optional<std::string> saveError;  // set when a save was tried (empty: it worked)
  std::string storeProblem;
};

}  // namespace

// The job and the completion share `result` through a shared_ptr, because they run on different
// threads at different times.
void Helper::change(std::function<Outcome(HelperState&)> apply, Done done) {
  auto result = std::make_shared<StoreResult>();
  work_.run(
      [this, apply = std::move(apply), result] {
        // The lock spans reload, apply and save, so no other save can land between reading the
        // state and writing it.
        auto lock = store_.lockForChange();
        // Without the lock nothing is read or saved; `state_` keeps its value, and the error
        // reaches both `done` and the status problems.
        if (!lock->held()) {
          result->saveError = lock->why();
          result->outcome = Outcome::fail(Kind::NotSaved, "could not save state: " + lock->why());
          log_.line("could not save state: " + lock->why());
          result->storeProblem = store_.problem();
          return;
        }
        // A fresher state is handed back even when `apply` later fails or changes nothing, so
        // `state_` still catches up with other processes.
        if (auto fresher = store_.reloadIfChangedElsewhere()) {
          stored_ = std::move(*fresher);
          result->state = stored_;
        }
        result->storeProblem = store_.problem();
        // `apply` edits a copy. A failure or an unchanged state skips the save; for example,
        // removing a missing domain returns Ok with next == stored_, so nothing is written and
        // `saveError` stays nullopt.
        HelperState next = stored_;
        result->outcome = apply(next);
        if (result->outcome.kind != Kind::Ok || next == stored_) return;
        std::string error;
        // `stored_` is replaced only after a successful save, so a failed save leaves both copies
        // on the old state.
        if (!store_.save(next, error)) {
          log_.line("could not save state: " + error);
          result->saveError = error;
          result->outcome = Outcome::fail(Kind::NotSaved, "could not save state: " + error);
          return;
        }
        result->saveError = std::string();
        stored_ = std::move(next);
        result->state = stored_;
      },
      [this, result, done = std::move(done)] {
        // `state_` is replaced only when the job produced a state; syncRoutes() then forwards any
        // change to sites or the current provider.
        if (result->state) {
          state_ = std::move(*result->state);
          syncRoutes();
        }
        if (result->saveError) saveError_ = *result->saveError;
        storeProblem_ = result->storeProblem;
        // Bumped on every completion, failures included, since `saveError_` or `storeProblem_` may
        // have changed.
        ++generation_;
        done(std::move(result->outcome));
      });
}

void Helper::syncRoutes() {
  // SSH targets are set before routes are built, from every SSH provider in the catalog.
  if (ssh_) {
    std::map<std::string, SshTarget> targets;
    for (const auto& p : providers_.providers()) {
      if (p.kind == UpstreamKind::Ssh) targets[p.id] = SshTarget{p.username, p.host, p.port};
    }
    ssh_->setTargets(targets);
  }
  RoutingInput input;
  for (const auto& [domain, site] : state_.sites) input.sites[domain] = SiteRoute{site.cc, site.provider};
  input.currentProvider = state_.provider;
  for (const auto& p : providers_.providers())
    input.providers.push_back(RouteProvider{p.id, p.cc, routedUpstream(p, ssh_)});
  // Equality on RoutingInput: unchanged routes send nothing and bump nothing.
  if (routesSent_ && *routesSent_ == input) return;
  routesSent_ = input;
  engine_.setRoutes(std::move(input));
  ++generation_;
}

void Helper::addSite(std::string_view domainText, std::string_view ccText,
                     std::optional<std::string_view> providerText, Done done) {
  // Inputs are validated before any store work; a refusal calls `done` at once and changes
  // nothing.
  const auto domain = normalizeDomain(domainText);
  if (!domain) return done(Outcome::fail(Kind::Invalid, "\"domain\" is not a host name"));
  const auto cc = normalizeCountryCode(ccText);
  if (!cc) return done(Outcome::fail(Kind::Invalid, "\"cc\" is not a two-letter country code"));
  std::optional<std::string> provider;
  if (providerText && !providerText->empty()) {
    provider = normalizeProviderId(*providerText);
    if (!provider) return done(Outcome::fail(Kind::Invalid, "\"provider\" is not a provider id"));
  }

  // Shared between the job and the completion so the log line can tell an added site from an
  // updated one.
  auto added = std::make_shared<bool>(false);
  change(
      [domain = *domain, cc = *cc, provider, added, wallClock = wallClock_](HelperState& s) {
        auto it = s.sites.find(domain);
        *added = it == s.sites.end();
        // The cap only stops new domains; with kMaxSites sites stored, updating one of them still
        // passes.
        if (*added && s.sites.size() >= kMaxSites) return Outcome::fail(Kind::Invalid, "too many sites");
        SiteSettings site = *added ? SiteSettings{} : it->second;
        site.cc = cc;
        if (provider) site.provider = *provider;  // without one, a site keeps the provider it had
        // Timestamps move only when the site is new or different, so sending the same settings
        // again leaves the state equal and change() skips the save.
        if (*added || !(site == it->second)) {
          const double now = wallClock();
          if (*added) site.addedAt = now;
          site.updatedAt = now;
          s.sites[domain] = site;
        }
        // A given provider also becomes the current provider.
        if (provider) s.provider = *provider;
        return Outcome::ok(json{{"ok", true},
                                {"domain", domain},
                                {"site", siteToJson(s.sites[domain])},
                                {"siteCount", s.sites.size()}});
      },
      [this, domain = *domain, cc = *cc, provider, added, done = std::move(done)](Outcome outcome) {
        if (outcome.kind == Kind::Ok) {
          log_.line(std::string(*added ? "site added: " : "site set: ") + domain + " cc=" + cc +
                    (provider ? " provider=" + *provider : std::string()));
        }
        done(std::move(outcome));
      });
}

void Helper::removeSite(std::string_view domainText, Done done) {
  const auto domain = normalizeDomain(domainText);
  if (!domain) return done(Outcome::fail(Kind::Invalid, "\"domain\" is not a host name"));
  auto removed = std::make_shared<bool>(false);
  change(
      [domain = *domain, removed](HelperState& s) {
        *removed = s.sites.erase(domain) > 0;
        return Outcome::ok(
            json{{"ok", true}, {"domain", domain}, {"removed", *removed}, {"siteCount", s.sites.size()}});
      },
      [this, domain = *domain, removed, done = std::move(done)](Outcome outcome) {
        // Logged only when something was actually erased.
        if (outcome.kind == Kind::Ok && *removed) log_.line("site removed: " + domain);
        done(std::move(outcome));
      });
}

void Helper::setPendingSeeds(std::vector<std::string> seeds, std::string intent, Done done) {
  // Limits are checked before change(), so an oversized request never touches the store.
  if (seeds.size() > kMaxPendingSeeds) return done(Outcome::fail(Kind::Invalid, "too many seeds"));
  for (const auto& seed : seeds) {
    if (seed.size() > kMaxSeedLength) return done(Outcome::fail(Kind::Invalid, "a seed is too long"));
  }
  if (intent.size() > kMaxSeedLength) return done(Outcome::fail(Kind::Invalid, "\"intent\" is too long"));
  PendingSeeds pending{std::move(seeds), std::move(intent)};
  change(
      [pending](HelperState& s) {
        // The whole seed set is replaced; the same seeds and intent leave the state equal and
        // nothing is saved.
        s.pendingSeeds = pending;
        return Outcome::ok(
            json{{"ok", true}, {"pendingSeeds", {{"seeds", pending.seeds}, {"intent", pending.intent}}}});
      },
      [this, count = pending.seeds.size(), intent = pending.intent, done = std::move(done)](Outcome outcome) {
        if (outcome.kind == Kind::Ok) {
          log_.line("pending seeds: " + std::to_string(count) +
                    (intent.empty() ? ", no intent" : ", intent " + intent));
        }
        done(std::move(outcome));
      });
}

Outcome Helper::requestOpenOptions() {
  // This counter is not part of HelperState, so it starts at 0 in each process; the generation
  // bump makes the next status show it.
  ++openOptionsRequests_;
  ++generation_;
  log_.line("request to open the extension's options (" + std::to_string(openOptionsRequests_) + " so far)");
  return Outcome::ok(json{{"ok", true}, {"openOptionsRequests", openOptionsRequests_}});
}

void Helper::bringUp(Done done) {
  // Its returned text is discarded; only the re-read side effects matter here.
  providersBody();  // an edited providers file counts from this start on
  // Wanted first: an engine that then fails to start is a fault to report,
  // and one to retry after a restart of the helper.
  change(
      [](HelperState& s) {
        // Already true means `next == stored_`, so no save happens.
        s.engineWanted = true;
        return Outcome::ok({});
      },
      [this, done = std::move(done)](Outcome saved) mutable {
        // The engine is started even when saving the wish failed; `saved` is kept only to shape
        // the reply.
        engine_.up(state_.proxyPort, [this, saved = std::move(saved),
                                      done = std::move(done)](const EngineStatus& engine) {
          ++generation_;
          // Unavailable, while `engineWanted` stays true, so healthTick() will try again.
          if (!engine.running) {
            done(Outcome{Kind::Unavailable,
                         json{{"ok", false},
                              {"running", false},
                              {"error", engine.fault.empty() ? "the engine did not start" : engine.fault}}});
            return;
          }
          auto reply = [saved, done, port = engine.port, trafficOk = engine.trafficOk] {
            // A running engine whose wish was not saved yields NotSaved with "running": true.
            if (saved.kind != Kind::Ok) {
              // Running now, but it would not come back after a restart.
              done(Outcome{Kind::NotSaved,
                           json{{"ok", false},
                                {"running", true},
                                {"proxyPort", port},
                                {"error", "the engine runs, but that it should run could not be saved: " +
                                              saved.body.value("error", std::string("unknown error"))}}});
              return;
            }
            done(Outcome::ok(
                json{{"ok", true}, {"running", true}, {"proxyPort", port}, {"proxyTrafficOk", trafficOk}}));
          };
          // The first port the engine gets is kept for good: the browser's
          // setting names it. Another one it had to take because that one was
          // busy (another helper still holds it) is not remembered. The reply
          // waits for the port to be stored, so that a restart right after it
          // comes back on the same port.
          if (state_.proxyPort == 0) {
            // Inside the job the port is set only if still 0, since another process may have
            // stored one meanwhile; `reply` runs whatever that save's outcome.
            const int port = engine.port;
            change(
                [port](HelperState& s) {
                  if (s.proxyPort == 0) s.proxyPort = port;
                  return Outcome::ok({});
                },
                [reply](const Outcome&) { reply(); });
            return;
          }
          reply();
        });
      });
}

void Helper::healthTick() {
  auto result = std::make_shared<StoreResult>();
  work_.run(
      [this, result] {
        // Read-only: this job never applies an edit or saves.
        auto lock = store_.lockForChange();
        if (lock->held()) {
          if (auto fresher = store_.reloadIfChangedElsewhere()) {
            stored_ = std::move(*fresher);
            result->state = stored_;
          }
        } else {
          // A lock failure is only logged; the store's problem text is still collected.
          log_.line("could not look for changes of the state: " + lock->why());
        }
        result->storeProblem = store_.problem();
      },
      [this, result] {
        if (result->state) {
          state_ = std::move(*result->state);
          ++generation_;
          syncRoutes();
        }
        // Bumped only when the problem text changed, so an unchanged status stays cached.
        if (storeProblem_ != result->storeProblem) {
          storeProblem_ = result->storeProblem;
          ++generation_;
        }
        const EngineStatus engine = engine_.status();
        // Branches in order: wanted but down leads to bringUp(); running on a port other than the
        // stored one asks for the stored one; otherwise a running engine gets a plain check. An
        // engine that runs but is not wanted is only checked.
        if (state_.engineWanted && !engine.running) {
          log_.line("engine is wanted but not running; bringing it up");
          bringUp([](const Outcome&) {});
        } else if (engine.running && state_.proxyPort != 0 && engine.port != state_.proxyPort) {
          // Running on a stand-in port: ask for the stored one, which the
          // engine moves to once whoever held it has let go.
          engine_.up(state_.proxyPort, [this](const EngineStatus&) { ++generation_; });
        } else if (engine.running) {
          engine_.check([] {});
        }
      });
  // Runs right after the job is queued, not after it completes.
  providersBody();  // notices an edited providers file
}

void Helper::watchPorts(std::uint16_t controlPort, std::uint16_t firstControlPort,
                        std::uint16_t firstProxyPort, ForeignListeners foreignListeners) {
  // Only stored here; statusJson() reads them to find passed-over ports.
  controlPort_ = controlPort;
  firstControlPort_ = firstControlPort;
  firstProxyPort_ = firstProxyPort;
  foreignListeners_ = std::move(foreignListeners);
}

nlohmann::ordered_json Helper::statusJson() const {
  const EngineStatus engine = engine_.status();
  const EngineSnapshot counters = engine_.snapshot();
  nlohmann::ordered_json problems = nlohmann::ordered_json::array();
  if (state_.engineWanted && !engine.running) {
    problems.push_back(engine.fault.empty() ? "the engine is not running" : engine.fault);
  }
  if (!storeProblem_.empty()) problems.push_back(storeProblem_);
  for (const auto& problem : fileModeProblems_) problems.push_back(problem);
  if (!saveError_.empty()) problems.push_back("state not saved: " + saveError_);
  if (foreignListeners_) {
    // The listener list is fetched again on each status rebuild.
    const auto held = foreignListeners_();
    const auto report = [&](int port) {
      for (const auto& [heldPort, uid] : held) {
        if (heldPort == port) {
          problems.push_back(net::heldByAnotherUser(heldPort, uid));
          return;
        }
      }
    };
    // The ports before the ones in use, which the application and the
    // browser try first, and the engine's stored port while it is not in use.
    std::set<int> passedOver;
    // Example: with first 47000 and current 47002, ports 47000 and 47001 are checked.
    for (int port = firstControlPort_; port < controlPort_; ++port) passedOver.insert(port);
    if (engine.running) {
      for (int port = firstProxyPort_; port < engine.port; ++port) passedOver.insert(port);
    }
    // The set removes duplicates and reports the ports in ascending order.
    if (state_.proxyPort > 0 && (!engine.running || engine.port != state_.proxyPort)) {
      passedOver.insert(state_.proxyPort);
    }
    for (int port : passedOver) report(port);
  }
  if (state_.engineWanted || engine.running) {
    // Unrouted sites are reported only while the engine is wanted or running.
    for (const auto& unrouted : counters.unrouted) {
      problems.push_back(unrouted.site + " is not routed: " + unrouted.reason);
    }
  }

  nlohmann::ordered_json sites = nlohmann::ordered_json::object();
  for (const auto& [domain, site] : state_.sites) {
    nlohmann::ordered_json entry = siteToJson(site);
    const auto traffic = counters.sites.find(domain);
    const SiteTraffic none;
    // A site with no traffic record gets the zeros of a default SiteTraffic.
    const SiteTraffic& t = traffic != counters.sites.end() ? traffic->second : none;
    entry["requests"] = t.requests;
    entry["bytesSent"] = t.bytesSent;
    entry["bytesReceived"] = t.bytesReceived;
    // 0 means never used and is emitted as null.
    entry["lastUsedAt"] = t.lastUsedAt > 0 ? nlohmann::ordered_json(t.lastUsedAt) : nullptr;
    entry["lastError"] =
        t.lastError.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(t.lastError);
    sites[domain] = std::move(entry);
  }

  // In use: a browser fetched this engine's PAC or sent a chosen site through
  // it lately. Ours: what it used names the port the engine has now.
  const double now = wallClock_();
  // Example: with now = 10000 and at = 9000, 1000 s ≤ 1800 s counts as recent; at = 0 never does.
  const auto recent = [now](double at) { return at > 0 && now - at <= kEngineInUseSeconds; };
  const bool pacInUse = engine.running && recent(counters.pacFetchedAt);
  const bool trafficInUse = engine.running && recent(counters.chosenTrafficAt);
  const bool active = pacInUse || trafficInUse;
  // "Ours" needs the recent event to name the engine's current port.
  const bool isOurs = (pacInUse && counters.pacFetchedPort == engine.port) ||
                      (trafficInUse && counters.chosenTrafficPort == engine.port);
  // Traffic is fine when the engine's own round trip passed and every
  // provider a site routes to now was last seen carrying traffic.
  bool trafficOk = engine.trafficOk;
  for (const auto& id : counters.providersInUse) {
    const auto health = counters.providers.find(id);
    // A provider in use that has no health record counts as not up.
    if (health == counters.providers.end() || health->second.health() != Health::Up) trafficOk = false;
  }

  nlohmann::ordered_json out;
  out["app"] = "veldway";
  out["helperVersion"] = identity_.version;
  out["launchAgent"] = identity_.launchAgent;
  out["pid"] = identity_.pid;
  out["running"] = engine.running;
  out["sites"] = std::move(sites);
  out["siteCount"] = state_.sites.size();
  out["proxyPortOpen"] = engine.portOpen;
  // Reported true whenever the engine is not running.
  out["proxyTrafficOk"] = engine.running ? trafficOk : true;
  out["needsAttention"] = !problems.empty();
  out["active"] = active;
  out["isOurs"] = isOurs;
  out["proxyPort"] = engine.running ? json(engine.port) : json(nullptr);
  out["provider"] = state_.provider;
  out["pendingSeeds"] = {{"seeds", state_.pendingSeeds.seeds}, {"intent", state_.pendingSeeds.intent}};
  out["openOptionsRequests"] = openOptionsRequests_;
  out["problems"] = std::move(problems);
  // lastCheckAt 0 means no self-check yet, emitted as null.
  out["lastSelfCheck"] = engine.lastCheckAt > 0
                             ? nlohmann::ordered_json{{"at", engine.lastCheckAt}, {"ok", engine.lastCheckOk}}
                             : nlohmann::ordered_json(nullptr);
  out["startedAt"] = identity_.startedAt;
  return out;
}

void Helper::checkFileModes() {
  // Without a checker there is nothing to do.
  if (!fileModes_) return;
  auto problems = fileModes_();
  // Logs and bumps only on a change, so repeated status reads do not repeat log lines.
  if (problems == fileModeProblems_) return;
  for (const auto& problem : problems) log_.line(problem);
  fileModeProblems_ = std::move(problems);
  ++generation_;
}

const std::string& Helper::statusBody() {
  checkFileModes();
  // The engine keeps its own generation, so engine-side changes also force a rebuild.
  const std::uint64_t engineGeneration = engine_.generation();
  // "active" also ends by time alone; a status read at most once a second
  // is rebuilt anyway.
  const auto second = static_cast<std::uint64_t>(wallClock_());
  if (cachedGeneration_ != generation_ || cachedEngineGeneration_ != engineGeneration ||
      cachedSecond_ != second) {
    cachedSecond_ = second;
    cachedStatus_ = statusJson().dump();
    cachedGeneration_ = generation_;
    cachedEngineGeneration_ = engineGeneration;
  }
  return cachedStatus_;
}

std::string Helper::providersBody() {
  // True when the file brought a different list; only then are modes, secrets, routes and the hook
  // refreshed.
  if (providers_.refresh()) {
    checkFileModes();  // a file written anew may come with other modes
    fetchSecrets();
    syncRoutes();
    if (providersChanged_) providersChanged_();
  }
  // Serialized again on every call; unlike the status, there is no cache.
  return providersJson().dump();
}

void Helper::setSshTunnels(SshTunnels* tunnels) {
  ssh_ = tunnels;
  if (!ssh_) return;
  ssh_->setChanged([this] {
    // Tunnel changes alter the providers list and the loopback ports that routes name.
    ++generation_;
    syncRoutes();
    // A tunnel that just opened is checked at once, so that an older failed
    // check (from before it was up) does not stand until the next round.
    for (const auto& p : providers_.providers()) {
      const SshTunnels::State* tunnel = p.kind == UpstreamKind::Ssh ? ssh_->state(p.id) : nullptr;
      // Only for tunnels now Up whose provider is not marked connected.
      if (tunnel && tunnel->phase == SshTunnels::Phase::Up && !p.connected)
        engine_.checkProviderNow(p.id, [](const std::string&) {});
    }
  });
}

void Helper::recordEngineCheck(const std::string& id, const Upstream& upstream, double at,
                               const std::string& error) {
  for (const auto& p : providers_.providers()) {
    if (p.id != id) continue;
    // Recorded only when the engine used the upstream this provider routes through now, so a
    // result through an old tunnel port is dropped; it is stored under the provider's own
    // upstream, not the loopback one.
    if (routedUpstream(p, ssh_) == upstream) providers_.recordCheck(id, p.upstream(), at, error);
    // Stops at the first entry with this id, whether or not it recorded.
    return;
  }
}

nlohmann::json Helper::providersJson() const {
  json list = providers_.toJson();
  if (!ssh_) return list;
  for (auto& entry : list["providers"]) {
    // Only SSH entries that have tunnel state are touched.
    if (entry.value("kind", "") != "ssh") continue;
    const SshTunnels::State* tunnel = ssh_->state(entry.value("id", ""));
    if (!tunnel) continue;
    // Indexed by the phase's integer value, so this order must follow the declaration of Phase.
    static constexpr const char* kPhases[] = {"starting", "up", "host key not known", "failed"};
    entry["tunnel"] = {{"state", kPhases[static_cast<int>(tunnel->phase)]},
                       {"port", tunnel->localPort},
                       {"failuresInARow", tunnel->failuresInARow}};
    // What the tunnel says outweighs an older check through it.
    switch (tunnel->phase) {
      case SshTunnels::Phase::Up:
        // Up keeps what the catalog's own checks say.
        break;
      case SshTunnels::Phase::HostKeyUnknown:
        entry["connected"] = false;
        entry["state"] = "host key not known";
        entry["hostKey"] = {{"type", tunnel->keyType}, {"fingerprint", tunnel->fingerprint}};
        entry["lastError"] = tunnel->reason;
        entry["hint"] = tunnel->hint;
        break;
      case SshTunnels::Phase::Failed:
        entry["connected"] = false;
        entry["state"] = "not working";
        // Marked as checked, so the entry reads as a result rather than one still awaited.
        entry["checked"] = true;
        entry["lastError"] = tunnel->reason;
        entry["hint"] = tunnel->hint;
        break;
      case SshTunnels::Phase::Starting:
        entry["connected"] = false;
        entry["state"] = "connecting";
        // An earlier reason is shown only when there is one.
        if (!tunnel->reason.empty()) entry["lastError"] = tunnel->reason;
        entry["hint"] = "The tunnel to the SSH server is being opened.";
        break;
    }
  }
  return list;
}

}  // namespace vw::helperd
