#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vw {

// The running system's version, as the platform reports it. Code that depends
// on the system version receives it instead of asking the system, so both
// sides of a version check can be exercised anywhere.
struct OperatingSystemVersion {
  int majorVersion = 0;
  int minorVersion = 0;
  int patchVersion = 0;

  // "14", "13.6" or "14.2.1"; nothing for anything else.
  static std::optional<OperatingSystemVersion> parse(std::string_view text);
  std::string description() const;

  friend auto operator<=>(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

inline bool isOperatingSystemAtLeast(const OperatingSystemVersion& running,
                                     const OperatingSystemVersion& required) {
  return running >= required;
}

}  // namespace vw
