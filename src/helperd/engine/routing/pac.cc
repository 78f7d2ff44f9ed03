#include "helperd/engine/routing/pac.h"

#include <nlohmann/json.hpp>

namespace vw::helperd {

std::string pacScript(const std::vector<std::string>& sites, std::uint16_t port) {
  // JSON string escaping is valid JavaScript; the names are plain ASCII anyway.
  nlohmann::json set = nlohmann::json::object();
  // Each site becomes a key of one JSON object, so duplicates collapse into one entry and the
  // script checks membership with hasOwnProperty.
  for (const auto& site : sites) set[site] = 1;
  const std::string proxy = "PROXY 127.0.0.1:" + std::to_string(port);
  std::string out;
  out += "// Veldway: the chosen sites go through the engine on this machine, the rest directly.\n";
  out += "var veldwaySites = " + set.dump() + ";\n";
  out += "function FindProxyForURL(url, host) {\n";
  out += "  var h = String(host).toLowerCase();\n";
  // One trailing dot is dropped; the loop then tries a.b.example.com, b.example.com, example.com
  // and com, in that order.
  out += "  if (h.length > 0 && h.charAt(h.length - 1) === \".\") h = h.substring(0, h.length - 1);\n";
  out += "  while (h.length > 0) {\n";
  out += "    if (Object.prototype.hasOwnProperty.call(veldwaySites, h)) return \"" + proxy + "\";\n";
  out += "    var dot = h.indexOf(\".\");\n";
  out += "    if (dot < 0) break;\n";
  out += "    h = h.substring(dot + 1);\n";
  out += "  }\n";
  out += "  return \"DIRECT\";\n";
  out += "}\n";
  return out;
}

}  // namespace vw::helperd
