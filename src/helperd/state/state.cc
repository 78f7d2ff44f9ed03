/*
 * Turns the helper's persisted state into JSON and reads it back, checking every member.
 * stateToJson writes each field. stateFromJson fetches each member through optionalMember and
 * normalises domains, country codes and provider ids with the site_rules functions. The first bad
 * value ends the read with a message in `error`, and the whole state is refused. Members it does
 * not know are ignored, and members that are absent keep HelperState's defaults.
 */
#include "helperd/state/state.h"

#include "helperd/state/site_rules.h"

namespace vw::helperd {

using nlohmann::json;

json siteToJson(const SiteSettings& site) {
  json out = json::object();
  out["cc"] = site.cc;
  // An empty provider is left out; readSite leaves site.provider empty when the member is missing,
  // so the round trip keeps it.
  if (!site.provider.empty()) out["provider"] = site.provider;
  out["addedAt"] = site.addedAt;
  out["updatedAt"] = site.updatedAt;
  return out;
}

json stateToJson(const HelperState& state) {
  json sites = json::object();
  for (const auto& [domain, site] : state.sites) sites[domain] = siteToJson(site);
  json out = json::object();
  out["version"] = kStateFormatVersion;
  out["sites"] = std::move(sites);
  // Written even when empty; stateFromJson treats an empty string as no provider.
  out["provider"] = state.provider;
  out["pendingSeeds"] = {{"seeds", state.pendingSeeds.seeds}, {"intent", state.pendingSeeds.intent}};
  out["engine"] = {{"wanted", state.engineWanted}, {"proxyPort", state.proxyPort}};
  return out;
}

namespace {

using TypeCheck = bool (*)(const json&);

// Looks up a member that may be missing (`out` null); false, with `error` set,
// when it is present with another type.
bool optionalMember(const json& object, const char* name, TypeCheck isRightType, const char* typeName,
                    const json*& out, std::string& error) {
  // Reset first, so the caller sees null for a missing member as well as after a type error.
  out = nullptr;
  auto it = object.find(name);
  if (it == object.end()) return true;
  if (!isRightType(*it)) {
    error = std::string("\"") + name + "\" is not " + typeName;
    return false;
  }
  // The pointer points into `object` and is valid only while that JSON is alive and unchanged.
  out = &*it;
  return true;
}

bool isString(const json& j) { return j.is_string(); }
bool isObject(const json& j) { return j.is_object(); }
bool isArray(const json& j) { return j.is_array(); }
bool isBool(const json& j) { return j.is_boolean(); }
bool isNumber(const json& j) { return j.is_number(); }
bool isInteger(const json& j) { return j.is_number_integer(); }

bool readSite(const std::string& key, const json& value, HelperState& state, std::string& error) {
  const auto domain = normalizeDomain(key);
  // The key must already be canonical: "Example.com" normalises to "example.com", which differs
  // from the key, so the site is refused rather than renamed.
  if (!domain || *domain != key) {
    error = "site \"" + key + "\" is not a domain";
    return false;
  }
  if (!value.is_object()) {
    error = "site \"" + key + "\" is not an object";
    return false;
  }
  SiteSettings site;
  const json* cc = nullptr;
  if (!optionalMember(value, "cc", isString, "a string", cc, error)) return false;
  // Although it is read as optional, the country code is required: a missing cc and an invalid one
  // both end in the same error.
  const auto code = cc ? normalizeCountryCode(cc->get_ref<const std::string&>()) : std::nullopt;
  if (!code) {
    error = "site \"" + key + "\" has no valid country code";
    return false;
  }
  site.cc = *code;
  const json* provider = nullptr;
  if (!optionalMember(value, "provider", isString, "a string", provider, error)) return false;
  if (provider) {
    const auto id = normalizeProviderId(provider->get_ref<const std::string&>());
    if (!id) {
      error = "site \"" + key + "\" has an invalid provider";
      return false;
    }
    site.provider = *id;
  }
  const json* added = nullptr;
  const json* updated = nullptr;
  if (!optionalMember(value, "addedAt", isNumber, "a number", added, error) ||
      !optionalMember(value, "updatedAt", isNumber, "a number", updated, error)) {
    return false;
  }
  // Missing timestamps keep the values SiteSettings starts with.
  if (added) site.addedAt = added->get<double>();
  if (updated) site.updatedAt = updated->get<double>();
  // JSON object keys are distinct and each one equals its canonical form, so emplace never meets a
  // domain that is already there.
  state.sites.emplace(*domain, std::move(site));
  return true;
}

}  // namespace

std::optional<HelperState> stateFromJson(const json& in, std::string& error) {
  if (!in.is_object()) {
    error = "top level is not an object";
    return std::nullopt;
  }
  const json* version = nullptr;
  if (!optionalMember(in, "version", isInteger, "an integer", version, error)) return std::nullopt;
  // A version member is required; a missing one or any other integer is refused.
  if (!version || version->get<long long>() != kStateFormatVersion) {
    error = "unsupported format version";
    return std::nullopt;
  }
  HelperState state;

  const json* sites = nullptr;
  if (!optionalMember(in, "sites", isObject, "an object", sites, error)) return std::nullopt;
  if (sites) {
    // The count is checked before any entry is read, so an oversized file is refused without
    // examining its sites.
    if (sites->size() > kMaxSites) {
      error = "too many sites";
      return std::nullopt;
    }
    for (const auto& [key, value] : sites->items()) {
      if (!readSite(key, value, state, error)) return std::nullopt;
    }
  }

  const json* provider = nullptr;
  if (!optionalMember(in, "provider", isString, "a string", provider, error)) return std::nullopt;
  // An empty string means no provider was chosen and is not checked as an id.
  if (provider && !provider->get_ref<const std::string&>().empty()) {
    const auto id = normalizeProviderId(provider->get_ref<const std::string&>());
    if (!id) {
      error = "\"provider\" is not a provider id";
      return std::nullopt;
    }
    state.provider = *id;
  }

  const json* pending = nullptr;
  if (!optionalMember(in, "pendingSeeds", isObject, "an object", pending, error)) return std::nullopt;
  if (pending) {
    const json* seeds = nullptr;
    const json* intent = nullptr;
    if (!optionalMember(*pending, "seeds", isArray, "an array", seeds, error) ||
        !optionalMember(*pending, "intent", isString, "a string", intent, error)) {
      return std::nullopt;
    }
    if (seeds) {
      if (seeds->size() > kMaxPendingSeeds) {
        error = "too many pending seeds";
        return std::nullopt;
      }
      for (const auto& seed : *seeds) {
        // The limit is on bytes, not characters; a single non-string or overlong seed refuses the
        // whole state.
        if (!seed.is_string() || seed.get_ref<const std::string&>().size() > kMaxSeedLength) {
          error = "a pending seed is not a short string";
          return std::nullopt;
        }
        state.pendingSeeds.seeds.push_back(seed.get<std::string>());
      }
    }
    if (intent) {
      if (intent->get_ref<const std::string&>().size() > kMaxSeedLength) {
        error = "the pending intent is too long";
        return std::nullopt;
      }
      state.pendingSeeds.intent = intent->get<std::string>();
    }
  }

  const json* engine = nullptr;
  if (!optionalMember(in, "engine", isObject, "an object", engine, error)) return std::nullopt;
  if (engine) {
    const json* wanted = nullptr;
    const json* port = nullptr;
    if (!optionalMember(*engine, "wanted", isBool, "a boolean", wanted, error) ||
        !optionalMember(*engine, "proxyPort", isInteger, "an integer", port, error)) {
      return std::nullopt;
    }
    if (wanted) state.engineWanted = wanted->get<bool>();
    if (port) {
      const long long p = port->get<long long>();
      // Port 0 is within the accepted range; 70000 or -1 is refused.
      if (p < 0 || p > 65535) {
        error = "\"proxyPort\" is out of range";
        return std::nullopt;
      }
      state.proxyPort = static_cast<int>(p);
    }
  }
  return state;
}

}  // namespace vw::helperd
