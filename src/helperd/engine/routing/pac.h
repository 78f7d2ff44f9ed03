#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vw::helperd {

// The proxy auto-config script the engine serves at /proxy.pac: the chosen
// sites and their subdomains go to the engine at 127.0.0.1:`port`, with no
// fallback to DIRECT (a chosen site never leaves directly because the
// engine is away), everything else DIRECT. The sites sit in one object used
// as a set; FindProxyForURL looks up each suffix of the host that starts at
// a label, so its cost follows the host's labels, not the number of sites.
// `sites` are normalized domains (lower case, no trailing dot).
std::string pacScript(const std::vector<std::string>& sites, std::uint16_t port);

}  // namespace vw::helperd
