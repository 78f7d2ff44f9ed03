#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vw {

struct RunningApplication {
  int pid = 0;
  std::optional<std::string> bundleIdentifier;
};

// NSWorkspace and NSRunningApplication.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // All running applications, in the system's order.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  // Polite quit request; forced quit.
  virtual void terminate(const RunningApplication& app) = 0;
  virtual void forceTerminate(const RunningApplication& app) = 0;
  // Opens the application bundle at `path`; the completion (any thread) gets
  // an error description or nothing. It may be empty.
  virtual void openApplication(const std::string& path, bool activates,
                               std::function<void(std::optional<std::string>)> completion) = 0;
  // Opens a URL with the user's default handler.
  virtual void openURL(const std::string& url) = 0;

  std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) {
    std::vector<RunningApplication> out;
    for (auto& app : runningApplications())
      if (app.bundleIdentifier && *app.bundleIdentifier == bundleIdentifier) out.push_back(app);
    return out;
  }
};

}  // namespace vw
