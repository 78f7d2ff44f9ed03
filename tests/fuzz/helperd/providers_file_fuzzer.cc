// libFuzzer target for the user's providers file: whatever it holds, the
// entries that load are usable upstreams with unique ids, and every skipped
// entry has a short reason.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helperd/state/provider_catalog.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vw::helperd;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> problems;
  const auto providers = ProviderCatalog::parse(text, problems);
  require(providers.size() <= 256);
  std::set<std::string> ids;
  for (const auto& problem : problems) require(!problem.empty() && problem.size() < 4096);
  for (const auto& p : providers) {
    require(!p.id.empty() && p.id != kDirectProviderId && ids.insert(p.id).second);
    require(!p.builtIn && !p.connected);
    require(p.kind != UpstreamKind::None && !p.host.empty() && p.port != 0);
    require(p.cc.empty() || p.cc.size() == 2);
    require(p.username.empty() == p.password.empty());
    require(p.username.empty() || p.kind == UpstreamKind::Socks5 || p.kind == UpstreamKind::Http);
    require(p.username.size() <= 255 && p.password.size() <= 255);
  }
  // The upstream reader on its own, fed the whole input as one "proxy".
  std::string why;
  const auto upstream = parseUpstream(text, why);
  require(upstream.has_value() == why.empty());
  if (upstream) require(upstream->port != 0 && !upstream->host.empty());
  return 0;
}
