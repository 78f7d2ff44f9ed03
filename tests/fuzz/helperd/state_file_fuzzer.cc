// libFuzzer target for the helper's state file: whatever bytes the file
// holds, reading it either fails with a reason or yields a state within the
// limits that writes back to the same state.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "helperd/state/site_rules.h"
#include "helperd/state/state.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vw::helperd;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
  std::string error;
  const auto state = stateFromJson(json, error);
  if (!state) {
    require(!error.empty());
    return 0;
  }
  require(state->sites.size() <= kMaxSites);
  require(state->pendingSeeds.seeds.size() <= kMaxPendingSeeds);
  require(state->proxyPort >= 0 && state->proxyPort <= 65535);
  for (const auto& [domain, site] : state->sites) {
    require(normalizeDomain(domain) == domain);
    require(site.cc.size() == 2);
  }
  // What the helper writes, it reads back unchanged.
  std::string again;
  const auto reread = stateFromJson(nlohmann::json::parse(stateToJson(*state).dump(2)), again);
  require(reread.has_value() && *reread == *state);
  return 0;
}
