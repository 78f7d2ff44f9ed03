#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vw::test {

// Real processes and a real X display for end-to-end tests. Everything
// started here is stopped by its guard's destructor, also when an assertion
// fails half-way.

// A child process; SIGTERM, then SIGKILL after a grace period, on destruction.
class ChildGuard {
 public:
  ChildGuard() = default;
  // Starts `argv` with `env` added to the current environment; stdout and
  // stderr go to `logPath` (appended) when given, else are inherited.
  static ChildGuard start(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& logPath = {});
  // Takes over an already started child of this process.
  static ChildGuard adopt(pid_t pid) {
    ChildGuard g;
    g.pid_ = pid;
    return g;
  }
  ChildGuard(ChildGuard&& other) noexcept;
  ChildGuard& operator=(ChildGuard&& other) noexcept;
  ~ChildGuard();

  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to `timeout` for exit; the exit status (128+signal), or nothing.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An Xvfb server on a display number it picks itself (-displayfd).
class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  const std::string& name() const { return name_; }  // ":N"
  bool ok() const { return !name_.empty(); }
  // Saves a screenshot of the root window as PNG; false on failure.
  bool screenshot(const std::string& pngPath) const;

 private:
  ChildGuard server_;
  std::string name_;
};

// Polls `condition` every 50 ms until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

std::string readFile(const std::string& path);
// Runs a shell command and returns its standard output.
std::string runCommand(const std::string& command);
// The value of an environment variable the test runner sets, or `fallback`.
std::string envOr(const char* name, const std::string& fallback);

}  // namespace vw::test
