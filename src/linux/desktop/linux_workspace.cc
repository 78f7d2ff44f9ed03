/*
 * Finds and launches applications laid out as bundles ("X.app/Contents/MacOS/exe" next to
 * "Contents/Info.plist") by walking a /proc-style tree. scan reads each numeric entry and keeps
 * processes whose real uid equals getuid(). It follows each one's exe link, maps that to a bundle
 * with bundleOfExecutable, and asks bundleInfo for the identifier. bundleInfo caches identifiers
 * in infoCache_ under mutex_, keyed by bundle path and checked against Info.plist's modification
 * time. openApplication uses scan to avoid a second copy, starts new ones through
 * executableOfBundle and spawnDetached, and reports the result through executor_.
 */
#include "linux/desktop/linux_workspace.h"

#include <dirent.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "linux/desktop/detached_spawn.h"
#include "linux/files/read_file.h"
#include "linux/plist/plist_json.h"

namespace vw {
namespace {

// "/a/b" gives "/a", "/a" gives "/", and "a", which has no folder, gives "".
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return slash == 0 ? "/" : std::string();
  return path.substr(0, slash);
}

// The part after the last slash; "/a/" gives "".
std::string nameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  // readlink does not NUL-terminate its output. A result that fills the whole buffer may be
  // truncated, so it is rejected, as are errors.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  // The kernel marks an executable whose file was replaced or removed.
  const std::string deleted = " (deleted)";
  // Stripping the marker lets an application that was updated in place still map to its bundle.
  if (endsWith(buffer, deleted)) buffer.resize(buffer.size() - deleted.size());
  return buffer;
}

// The real user id of the process whose /proc folder is `procDir`, from the
// first field of the "Uid:" line of its status file.
std::optional<uid_t> realUidOf(const std::string& procDir) {
  std::ifstream in(procDir + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 acts as a prefix test for "Uid:".
    if (line.rfind("Uid:", 0) != 0) continue;
    char* end = nullptr;
    // strtoul skips the tab after "Uid:". For "Uid:\t1000\t1000\t1000\t1000" the first field, the
    // real uid, is 1000.
    const unsigned long uid = std::strtoul(line.c_str() + 4, &end, 10);
    // No digits gives absent, which never equals getuid(), so scan skips that process.
    if (end == line.c_str() + 4) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<nlohmann::json> readInfoPlist(const std::string& bundlePath) {
  const auto bytes = readWholeFile(bundlePath + "/Contents/Info.plist");
  if (!bytes) return std::nullopt;
  plist_t root = static_cast<plist_t>(parsePlist(*bytes));
  std::optional<nlohmann::json> out;
  // Only a dictionary root is converted. The parsed tree is freed whether or not it was used.
  if (root && plist_get_node_type(root) == PLIST_DICT) out = plistToJson(root);
  plist_free(root);
  return out;
}

}  // namespace

LinuxWorkspace::LinuxWorkspace(Executor& executor, std::string urlOpener, std::string procRoot)
    : executor_(executor), urlOpener_(std::move(urlOpener)), procRoot_(std::move(procRoot)) {}

// Pure string work with no filesystem access. "/A/X.app/Contents/MacOS/x" gives "/A/X.app". A
// bundle named just ".app" is refused.
std::optional<std::string> LinuxWorkspace::bundleOfExecutable(const std::string& executablePath) {
  const std::string macos = parentOf(executablePath);
  if (nameOf(macos) != "MacOS") return std::nullopt;
  const std::string contents = parentOf(macos);
  if (nameOf(contents) != "Contents") return std::nullopt;
  const std::string bundle = parentOf(contents);
  if (!endsWith(nameOf(bundle), ".app") || nameOf(bundle) == ".app") return std::nullopt;
  return bundle;
}

// Uses CFBundleExecutable when it is a string, else the bundle name without ".app". So
// "/A/Foo.app" gives "/A/Foo.app/Contents/MacOS/Foo" if that file can be executed.
std::optional<std::string> LinuxWorkspace::executableOfBundle(const std::string& bundlePath) {
  std::string name;
  if (auto info = readInfoPlist(bundlePath)) {
    auto it = info->find("CFBundleExecutable");
    if (it != info->end() && it->is_string()) name = it->get<std::string>();
  }
  if (name.empty()) {
    name = nameOf(bundlePath);
    if (endsWith(name, ".app")) name.resize(name.size() - 4);
  }
  // A name with '/' is refused, so the result always lies directly in Contents/MacOS.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const std::string exe = bundlePath + "/Contents/MacOS/" + name;
  if (::access(exe.c_str(), X_OK) != 0) return std::nullopt;
  return exe;
}

std::optional<LinuxWorkspace::CachedInfo> LinuxWorkspace::bundleInfo(const std::string& bundlePath) {
  struct stat st {};
  const std::string plistPath = bundlePath + "/Contents/Info.plist";
  // With no regular Info.plist the process is not an application, and scan leaves it out.
  if (::stat(plistPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    auto it = infoCache_.find(bundlePath);
    // A cache hit needs both seconds and nanoseconds to match, so any rewrite of the file forces a
    // fresh read.
    if (it != infoCache_.end() && it->second.modified.tv_sec == st.st_mtim.tv_sec &&
        it->second.modified.tv_nsec == st.st_mtim.tv_nsec) {
      return it->second;
    }
  }
  // The plist is read with the lock released, so a slow read never blocks other callers. Two
  // callers that miss at once both read, and the later store stays.
  CachedInfo info;
  info.modified = st.st_mtim;
  info.present = true;
  if (auto plist = readInfoPlist(bundlePath)) {
    auto id = plist->find("CFBundleIdentifier");
    if (id != plist->end() && id->is_string()) info.identifier = id->get<std::string>();
  }
  std::lock_guard lock(mutex_);
  infoCache_[bundlePath] = info;
  return info;
}

std::vector<LinuxWorkspace::Running> LinuxWorkspace::scan() {
  std::vector<Running> apps;
  // closedir runs on every return path through the unique_ptr deleter.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot_.c_str()), &::closedir);
  if (!dir) return apps;
  const uid_t uid = ::getuid();
  while (dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only names made of digits alone count as processes; entries such as "self" are skipped.
    if (pid <= 0 || !end || *end != '\0') continue;
    const std::string procDir = procRoot_ + "/" + entry->d_name;
    // Running applications are per user: another user's browser (visible to
    // root, or through a relaxed /proc) is neither reported nor ever signalled.
    if (realUidOf(procDir) != uid) continue;
    auto exe = readLink(procDir + "/exe");
    if (!exe) continue;  // a kernel thread, or a zombie
    auto bundle = bundleOfExecutable(*exe);
    if (!bundle) continue;
    auto info = bundleInfo(*bundle);
    if (!info) continue;
    apps.push_back({static_cast<int>(pid), *bundle, info->identifier});
  }
  // readdir order is unspecified, hence the sort into ascending pid order.
  std::sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return apps;
}

std::vector<RunningApplication> LinuxWorkspace::runningApplications() {
  std::vector<RunningApplication> apps;
  for (auto& r : scan()) apps.push_back({r.pid, std::move(r.identifier)});
  return apps;
}

void LinuxWorkspace::terminate(const RunningApplication& app) {
  // Pids of 0 or below are skipped, since kill with them would signal a process group or every
  // permitted process.
  if (app.pid > 0) ::kill(app.pid, SIGTERM);
}

void LinuxWorkspace::forceTerminate(const RunningApplication& app) {
  if (app.pid > 0) ::kill(app.pid, SIGKILL);
}

void LinuxWorkspace::openApplication(const std::string& path, bool /*activates*/,
                                     std::function<void(std::optional<std::string>)> completion) {
  // There is no window server to bring the new process forward; a started
  // application presents its own windows.
  std::optional<std::string> error;
  bool running = false;
  // Both sides go through realpath, so a symlinked or differently spelled path to a running bundle
  // still matches. A path that cannot be resolved counts as not running.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    const std::string wanted = real;
    std::free(real);
    for (const auto& r : scan()) {
      char* other = ::realpath(r.bundlePath.c_str(), nullptr);
      if (other && wanted == other) running = true;
      std::free(other);
      if (running) break;
    }
  }
  if (running) {
    // Already there: like the platform, bring up the running copy, which for
    // a process without windows means nothing to do.
  } else if (auto exe = executableOfBundle(path)) {
    // spawnDetached returns absent on success, so `error` stays empty.
    error = spawnDetached({*exe});
  } else {
    error = "The application at \"" + path + "\" cannot be opened because it is missing or damaged.";
  }
  if (!completion) return;
  // The completion always runs later on Queue::Default, even when the result is known at once. A
  // null completion means nothing is posted.
  executor_.post(Queue::Default,
                 [completion = std::move(completion), error = std::move(error)] { completion(error); });
}

// Failure to start the URL opener is not reported.
void LinuxWorkspace::openURL(const std::string& url) { spawnDetached({urlOpener_, url}); }

}  // namespace vw
