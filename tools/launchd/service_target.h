#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vw::launchd {

// A launchctl target in the user's GUI domain: "gui/UID" names the domain,
// "gui/UID/LABEL" one service in it. Other domains are not served here.
struct ServiceTarget {
  uid_t uid = 0;
  std::string label;  // empty for the domain itself

  std::string domain() const { return "gui/" + std::to_string(uid); }
};

// Parses a target; nullopt when it is not of the forms above.
std::optional<ServiceTarget> parseServiceTarget(std::string_view text);

}  // namespace vw::launchd
