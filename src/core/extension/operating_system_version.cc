/*
 * Parses one to three dot-separated decimal parts into a version and prints it back with all three
 * parts.
 */
#include "core/extension/operating_system_version.h"

#include <charconv>

namespace vw {

std::optional<OperatingSystemVersion> OperatingSystemVersion::parse(std::string_view text) {
  int parts[3] = {0, 0, 0};
  int count = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (count < 3) {
    // Each part must start with a digit, which rejects empty parts, ".5", "14." and a minus sign
    // that from_chars would accept.
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, parts[count]);
    // A part too large for int fails here.
    if (ec != std::errc()) return std::nullopt;
    ++count;
    p = next;
    // Ending early leaves later parts at 0: "13.6" gives 13.6.0.
    if (p == end) break;
    if (*p != '.') return std::nullopt;
    ++p;
  }
  if (p != end) return std::nullopt;
  return OperatingSystemVersion{parts[0], parts[1], parts[2]};
}

std::string OperatingSystemVersion::description() const {
  return std::to_string(majorVersion) + "." + std::to_string(minorVersion) + "." +
         std::to_string(patchVersion);
}

}  // namespace vw
