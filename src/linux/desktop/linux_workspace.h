#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/executor.h"
#include "platform/workspace.h"

namespace vw {

// Running applications and launching on Linux, mapped from the desktop
// platform's model: an application is a process whose executable lies in
// "X.app/Contents/MacOS/" of a bundle that has a "Contents/Info.plist"; its
// identifier is that file's CFBundleIdentifier (absent when it has none).
// Only this user's processes count (real user id equal to getuid()), so
// another user's applications are never listed, checked or quit. Processes
// are listed in ascending process id order.
// Opening a bundle that already runs starts no second copy.
//
// A polite quit is SIGTERM, a forced one SIGKILL. Opening a bundle starts its
// CFBundleExecutable (or the bundle's name) in a session of its own; opening
// a URL hands it to `urlOpener` (xdg-open). Launch completions run on
// Queue::Default. Thread-safe.
class LinuxWorkspace final : public Workspace {
 public:
  explicit LinuxWorkspace(Executor& executor, std::string urlOpener = "xdg-open",
                          std::string procRoot = "/proc");

  // Workspace:
  std::vector<RunningApplication> runningApplications() override;
  void terminate(const RunningApplication& app) override;
  void forceTerminate(const RunningApplication& app) override;
  void openApplication(const std::string& path, bool activates,
                       std::function<void(std::optional<std::string>)> completion) override;
  void openURL(const std::string& url) override;
  using Workspace::runningApplications;

  // The bundle folder an executable runs from ("/A/X.app" for
  // "/A/X.app/Contents/MacOS/x"), or absent outside that layout.
  static std::optional<std::string> bundleOfExecutable(const std::string& executablePath);
  // The executable inside the bundle at `bundlePath`, or absent.
  static std::optional<std::string> executableOfBundle(const std::string& bundlePath);

 private:
  struct Running {
    int pid = 0;
    std::string bundlePath;
    std::optional<std::string> identifier;
  };
  std::vector<Running> scan();

  struct CachedInfo {
    std::timespec modified{};
    bool present = false;
    std::optional<std::string> identifier;
  };
  // Whether the bundle has an Info.plist, and its identifier; re-read only
  // when the file changes, since the list is asked for every two seconds.
  std::optional<CachedInfo> bundleInfo(const std::string& bundlePath);

  Executor& executor_;
  const std::string urlOpener_;
  const std::string procRoot_;
  std::mutex mutex_;
  std::map<std::string, CachedInfo> infoCache_;
};

}  // namespace vw
