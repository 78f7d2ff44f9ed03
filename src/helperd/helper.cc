#include "helperd/helper.h"

#include "helperd/log.h"
#include "helperd/provider_catalog.h"
#include "helperd/site_rules.h"
#include "helperd/state_store.h"

namespace vw::helperd {

using nlohmann::json;
using Kind = Outcome::Kind;

Helper::Helper(HelperIdentity identity, StateStore& store, ProviderCatalog& providers, EngineControl& engine,
               Log& log, WallClock wallClock)
    : identity_(std::move(identity)),
      store_(store),
      providers_(providers),
      engine_(engine),
      log_(log),
      wallClock_(std::move(wallClock)) {}

void Helper::start() {
  state_ = store_.loadAtStartup();
  ++generation_;
  log_.line("state: " + std::to_string(state_.sites.size()) + " sites, " +
            std::to_string(state_.pendingSeeds.seeds.size()) + " pending seeds, engine " +
            (state_.engineWanted ? "wanted" : "not wanted"));
  providers_.refresh();
  if (state_.engineWanted) {
    log_.line("engine was up before; bringing it up again");
    bringUp([](const Outcome&) {});
  }
}

Outcome Helper::change(const std::function<Outcome(HelperState&)>& apply) {
  auto lock = store_.lockForChange();
  if (auto fresher = store_.reloadIfChangedElsewhere()) {
    state_ = std::move(*fresher);
    ++generation_;
  }
  HelperState next = state_;
  Outcome outcome = apply(next);
  if (outcome.kind != Kind::Ok || next == state_) return outcome;
  std::string error;
  if (!store_.save(next, error)) {
    log_.line("could not save state: " + error);
    saveError_ = error;
    ++generation_;
    return Outcome::fail(Kind::NotSaved, "could not save state: " + error);
  }
  state_ = std::move(next);
  saveError_.clear();
  ++generation_;
  return outcome;
}

Outcome Helper::addSite(std::string_view domainText, std::string_view ccText,
                        std::optional<std::string_view> providerText) {
  const auto domain = normalizeDomain(domainText);
  if (!domain) return Outcome::fail(Kind::Invalid, "\"domain\" is not a host name");
  const auto cc = normalizeCountryCode(ccText);
  if (!cc) return Outcome::fail(Kind::Invalid, "\"cc\" is not a two-letter country code");
  std::optional<std::string> provider;
  if (providerText && !providerText->empty()) {
    provider = normalizeProviderId(*providerText);
    if (!provider) return Outcome::fail(Kind::Invalid, "\"provider\" is not a provider id");
  }

  bool added = false;
  Outcome outcome = change([&](HelperState& s) {
    auto it = s.sites.find(*domain);
    added = it == s.sites.end();
    if (added && s.sites.size() >= kMaxSites) return Outcome::fail(Kind::Invalid, "too many sites");
    SiteSettings site = added ? SiteSettings{} : it->second;
    site.cc = *cc;
    if (provider) site.provider = *provider;  // without one, a site keeps the provider it had
    if (added || !(site == it->second)) {
      const double now = wallClock_();
      if (added) site.addedAt = now;
      site.updatedAt = now;
      s.sites[*domain] = site;
    }
    if (provider) s.provider = *provider;
    return Outcome::ok(json{{"ok", true},
                            {"domain", *domain},
                            {"site", siteToJson(s.sites[*domain])},
                            {"siteCount", s.sites.size()}});
  });
  if (outcome.kind == Kind::Ok) {
    log_.line(std::string(added ? "site added: " : "site set: ") + *domain + " cc=" + *cc +
              (provider ? " provider=" + *provider : std::string()));
  }
  return outcome;
}

Outcome Helper::removeSite(std::string_view domainText) {
  const auto domain = normalizeDomain(domainText);
  if (!domain) return Outcome::fail(Kind::Invalid, "\"domain\" is not a host name");
  bool removed = false;
  Outcome outcome = change([&](HelperState& s) {
    removed = s.sites.erase(*domain) > 0;
    return Outcome::ok(
        json{{"ok", true}, {"domain", *domain}, {"removed", removed}, {"siteCount", s.sites.size()}});
  });
  if (outcome.kind == Kind::Ok && removed) log_.line("site removed: " + *domain);
  return outcome;
}

Outcome Helper::setPendingSeeds(std::vector<std::string> seeds, std::string intent) {
  if (seeds.size() > kMaxPendingSeeds) return Outcome::fail(Kind::Invalid, "too many seeds");
  for (const auto& seed : seeds) {
    if (seed.size() > kMaxSeedLength) return Outcome::fail(Kind::Invalid, "a seed is too long");
  }
  if (intent.size() > kMaxSeedLength) return Outcome::fail(Kind::Invalid, "\"intent\" is too long");
  PendingSeeds pending{std::move(seeds), std::move(intent)};
  Outcome outcome = change([&](HelperState& s) {
    s.pendingSeeds = pending;
    return Outcome::ok(
        json{{"ok", true}, {"pendingSeeds", {{"seeds", pending.seeds}, {"intent", pending.intent}}}});
  });
  if (outcome.kind == Kind::Ok) {
    log_.line("pending seeds: " + std::to_string(pending.seeds.size()) +
              (pending.intent.empty() ? ", no intent" : ", intent " + pending.intent));
  }
  return outcome;
}

Outcome Helper::requestOpenOptions() {
  ++openOptionsRequests_;
  ++generation_;
  log_.line("request to open the extension's options (" + std::to_string(openOptionsRequests_) + " so far)");
  return Outcome::ok(json{{"ok", true}, {"openOptionsRequests", openOptionsRequests_}});
}

void Helper::bringUp(std::function<void(Outcome)> done) {
  // Wanted first: an engine that then fails to start is a fault to report,
  // and one to retry after a restart of the helper.
  change([](HelperState& s) {
    s.engineWanted = true;
    return Outcome::ok({});
  });
  engine_.up(state_.proxyPort, [this, done = std::move(done)](const EngineStatus& engine) {
    ++generation_;
    if (!engine.running) {
      done(Outcome{Kind::Unavailable,
                   json{{"ok", false},
                        {"running", false},
                        {"error", engine.fault.empty() ? "the engine did not start" : engine.fault}}});
      return;
    }
    if (engine.port != state_.proxyPort) {
      const int port = engine.port;
      change([port](HelperState& s) {
        s.proxyPort = port;
        return Outcome::ok({});
      });
    }
    done(Outcome::ok(json{
        {"ok", true}, {"running", true}, {"proxyPort", engine.port}, {"proxyTrafficOk", engine.trafficOk}}));
  });
}

void Helper::healthTick() {
  {
    auto lock = store_.lockForChange();
    if (auto fresher = store_.reloadIfChangedElsewhere()) {
      state_ = std::move(*fresher);
      ++generation_;
    }
  }
  const EngineStatus engine = engine_.status();
  if (state_.engineWanted && !engine.running) {
    log_.line("engine is wanted but not running; bringing it up");
    bringUp([](const Outcome&) {});
  } else if (engine.running) {
    engine_.check([] {});
  }
  providersBody();  // notices an edited providers file
}

nlohmann::ordered_json Helper::statusJson() const {
  const EngineStatus engine = engine_.status();
  nlohmann::ordered_json problems = nlohmann::ordered_json::array();
  if (state_.engineWanted && !engine.running) {
    problems.push_back(engine.fault.empty() ? "the engine is not running" : engine.fault);
  }
  if (!saveError_.empty()) problems.push_back("state not saved: " + saveError_);

  nlohmann::ordered_json sites = nlohmann::ordered_json::object();
  for (const auto& [domain, site] : state_.sites) sites[domain] = siteToJson(site);

  nlohmann::ordered_json out;
  out["app"] = "veldway";
  out["helperVersion"] = identity_.version;
  out["launchAgent"] = identity_.launchAgent;
  out["pid"] = identity_.pid;
  out["running"] = engine.running;
  out["sites"] = std::move(sites);
  out["siteCount"] = state_.sites.size();
  out["proxyPortOpen"] = engine.portOpen;
  out["proxyTrafficOk"] = engine.running ? engine.trafficOk : true;
  out["needsAttention"] = !problems.empty();
  // Whether the browser's proxy setting points at this engine cannot be read
  // on this platform yet; until it can, the helper does not claim it.
  out["active"] = false;
  out["isOurs"] = false;
  out["proxyPort"] = engine.running ? json(engine.port) : json(nullptr);
  out["provider"] = state_.provider;
  out["pendingSeeds"] = {{"seeds", state_.pendingSeeds.seeds}, {"intent", state_.pendingSeeds.intent}};
  out["openOptionsRequests"] = openOptionsRequests_;
  out["problems"] = std::move(problems);
  out["lastSelfCheck"] = engine.lastCheckAt > 0
                             ? nlohmann::ordered_json{{"at", engine.lastCheckAt}, {"ok", engine.lastCheckOk}}
                             : nlohmann::ordered_json(nullptr);
  out["startedAt"] = identity_.startedAt;
  return out;
}

const std::string& Helper::statusBody() {
  const std::uint64_t engineGeneration = engine_.generation();
  if (cachedGeneration_ != generation_ || cachedEngineGeneration_ != engineGeneration) {
    cachedStatus_ = statusJson().dump();
    cachedGeneration_ = generation_;
    cachedEngineGeneration_ = engineGeneration;
  }
  return cachedStatus_;
}

std::string Helper::providersBody() {
  if (providers_.refresh() && providersChanged_) providersChanged_();
  return providers_.toJson().dump();
}

}  // namespace vw::helperd
