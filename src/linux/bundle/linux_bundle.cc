/*
 * Finds the running application's bundle folder and reads its Info.plist into JSON once, so later
 * lookups work on an in-memory object. The default constructor follows /proc/self/exe, drops a
 * trailing " (deleted)" marker, and climbs out of Contents/MacOS when the executable sits there;
 * otherwise the executable's own folder is the bundle. Info.plist is parsed with libplist and
 * converted to JSON, and anything but a dictionary becomes an empty object, which infoValue then
 * reports as holding no keys.
 */
#include "linux/bundle/linux_bundle.h"

#include <plist/plist.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "linux/files/read_file.h"
#include "linux/plist/plist_json.h"

namespace vw {
namespace {

// The size check keeps a lone "/" intact: "/" stays "/", while "/opt/X.app//" becomes
// "/opt/X.app".
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string ownExecutable() {
  std::error_code ec;
  // On failure read_symlink sets ec and yields an empty path, so an empty string flows on into
  // bundlePathForExecutable.
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // The kernel marks an executable whose file was removed or replaced.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

// Info.plist of the bundle at `bundlePath` as a JSON object; empty object
// when it is missing or is not a dictionary.
nlohmann::json readInfo(const std::string& bundlePath) {
  const auto bytes = readWholeFile(bundlePath + "/Contents/Info.plist");
  if (!bytes) return nlohmann::json::object();
  plist_t root = static_cast<plist_t>(parsePlist(*bytes));
  nlohmann::json out = nlohmann::json::object();
  if (root && plist_get_node_type(root) == PLIST_DICT) {
    if (auto value = plistToJson(root)) out = std::move(*value);
  }
  // root is freed after conversion, since out holds its own JSON value.
  plist_free(root);
  return out;
}

}  // namespace

std::string LinuxBundle::bundlePathForExecutable(const std::string& executablePath) {
  const std::filesystem::path exe(executablePath);
  const std::filesystem::path folder = exe.parent_path();
  // Example: "/opt/X.app/Contents/MacOS/x" has folder "/opt/X.app/Contents/MacOS", so the result
  // is "/opt/X.app"; "/usr/bin/x" gives "/usr/bin".
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
    return withoutTrailingSlash(folder.parent_path().parent_path().string());
  }
  return withoutTrailingSlash(folder.string());
}

LinuxBundle::LinuxBundle() : LinuxBundle(bundlePathForExecutable(ownExecutable())) {}

LinuxBundle::LinuxBundle(std::string bundlePath)
    : path_(withoutTrailingSlash(std::move(bundlePath))), info_(readInfo(path_)) {}

std::string LinuxBundle::bundlePath() const { return path_; }

std::optional<nlohmann::json> LinuxBundle::infoValue(const std::string& key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> LinuxBundle::identifierOfBundleAt(const std::string& path) const {
  // Reads the other bundle's Info.plist from disk on every call, separately from info_; an
  // identifier that is not a string counts as absent.
  const nlohmann::json info = readInfo(withoutTrailingSlash(path));
  auto it = info.find("CFBundleIdentifier");
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace vw
