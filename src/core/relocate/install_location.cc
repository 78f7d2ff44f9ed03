// Install-location decisions. They work on the path strings the way the
// platform reports them: no normalisation, no symbolic links resolved. The one
// exception is the home folder: the bundle's own path comes with every link
// resolved (the kernel reports it so), while $HOME is taken as given, so a
// home reached through a link is also compared in its resolved form.
#include "core/relocate/veldway_relocate.h"

namespace vw {
namespace {

bool contains(const std::string& s, const char* marker) { return s.find(marker) != std::string::npos; }
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

VeldwayRelocate::VeldwayRelocate(Platform& platform) : platform_(platform) {}

bool VeldwayRelocate::isStableInstall(const std::string& path) const {
  if (contains(path, "/AppTranslocation/")) return false;
  if (startsWith(path, "/Applications/")) return true;
  const std::string home = platform_.files->homeDirectory();
  if (startsWith(path, home + "/Applications/")) return true;
  // Only the home folder itself is resolved: an Applications folder that is a
  // link to somewhere else (another disk) stays unstable.
  const std::string resolvedHome = platform_.files->resolvingSymlinks(home);
  return resolvedHome != home && startsWith(path, resolvedHome + "/Applications/");
}

bool VeldwayRelocate::needsRelocation(const std::string& path) const {
  if (isStableInstall(path)) return false;
  if (contains(path, "/AppTranslocation/")) return !recentlyAttempted();
  if (startsWith(path, "/Volumes/")) return true;
  return contains(path, "/Downloads/");
}

std::optional<std::string> VeldwayRelocate::originalURL(const std::string& translocatedPath) const {
  if (!platform_.translocation) return std::nullopt;
  return platform_.translocation->originalPath(platform_.paths.securityFramework, translocatedPath);
}

bool VeldwayRelocate::recentlyAttempted() const {
  const double at = platform_.defaults->doubleValue(kRelocateAttemptAtKey);
  if (!(at > 0)) return false;
  return platform_.clock->secondsSince1970() - at < kRecentWindowSeconds;
}

}  // namespace vw
