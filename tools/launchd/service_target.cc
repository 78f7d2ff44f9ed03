/*
 * Parses launchctl targets of the form gui/UID or gui/UID/LABEL into a ServiceTarget and rejects
 * any other domain.
 */
#include "launchd/service_target.h"

#include <charconv>
#include <limits>

namespace vw::launchd {

std::optional<ServiceTarget> parseServiceTarget(std::string_view text) {
  constexpr std::string_view kPrefix = "gui/";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  auto slash = text.find('/');
  std::string_view uidText = text.substr(0, slash);
  if (uidText.empty()) return std::nullopt;
  unsigned long long uid = 0;
  auto [end, ec] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
  // from_chars must consume the whole uid text, so "501x", "+501" and "-1" are rejected.
  if (ec != std::errc() || end != uidText.data() + uidText.size()) return std::nullopt;
  if (uid > std::numeric_limits<uid_t>::max() - 1) return std::nullopt;  // (uid_t)-1 is no user
  ServiceTarget target;
  target.uid = static_cast<uid_t>(uid);
  if (slash != std::string_view::npos) {
    // Everything after the first slash is the label, further slashes included: "gui/501/a/b" gives
    // "a/b", and "gui/501/" is rejected.
    std::string_view label = text.substr(slash + 1);
    if (label.empty()) return std::nullopt;
    target.label = std::string(label);
  }
  return target;
}

}  // namespace vw::launchd
