#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vw::helperd {

// The helper's persistent state: everything that must survive a restart.
// Counters and engine health are not part of it; they describe one run.

struct SiteSettings {
  std::string cc;        // two-letter country code, lower case
  std::string provider;  // provider id, empty when none was given
  double addedAt = 0;    // seconds since 1970
  double updatedAt = 0;
  bool operator==(const SiteSettings&) const = default;
};

// The choice the user is still making in the setup wizard.
struct PendingSeeds {
  std::vector<std::string> seeds;
  std::string intent;
  bool operator==(const PendingSeeds&) const = default;
};

struct HelperState {
  std::map<std::string, SiteSettings> sites;  // normalized domain -> settings
  std::string provider;                       // the provider last chosen, empty when none
  PendingSeeds pendingSeeds;
  bool engineWanted = false;  // the user brought the engine up; restore it after a restart
  int proxyPort = 0;          // the proxy port last used, so the browser setting stays valid
  bool operator==(const HelperState&) const = default;
};

// Limits that keep the state (and so the file and every status reply) small.
inline constexpr size_t kMaxSites = 4096;
inline constexpr size_t kMaxPendingSeeds = 256;
inline constexpr size_t kMaxSeedLength = 253;
inline constexpr int kStateFormatVersion = 1;

// The state file's JSON form (documented in docs/helperd.md).
nlohmann::json stateToJson(const HelperState& state);

// Strict reading: any member of the wrong type, an unacceptable domain or
// code, or another format version makes the whole file unusable; `error`
// says why. Unknown members are ignored.
std::optional<HelperState> stateFromJson(const nlohmann::json& json, std::string& error);

// One site as shown in the status record.
nlohmann::json siteToJson(const SiteSettings& site);

}  // namespace vw::helperd
