#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/time.h"

namespace vw::launchd {

// When a job is started again after its program exits.
enum class KeepAlive {
  Never,
  Always,           // KeepAlive = true
  UntilSuccess,     // KeepAlive = { SuccessfulExit = false }: restart while it fails
  WhileSuccessful,  // KeepAlive = { SuccessfulExit = true }: restart while it exits 0
};

// The launchd default throttle: a job is not spawned more often than once in
// this interval, however quickly it exits.
inline constexpr Duration kDefaultThrottleInterval = std::chrono::seconds(10);
// launchd's default time between SIGTERM and SIGKILL when a job is stopped.
inline constexpr Duration kDefaultExitTimeout = std::chrono::seconds(20);

// What the service manager knows of one job, read from its property list.
struct JobSpec {
  std::string label;
  std::string program;                                           // the executable that is started
  std::vector<std::string> arguments;                            // argv, argv[0] included
  bool searchPath = false;                                       // program is a bare name, looked up in PATH
  std::vector<std::pair<std::string, std::string>> environment;  // EnvironmentVariables
  bool runAtLoad = false;
  KeepAlive keepAlive = KeepAlive::Never;
  Duration throttleInterval = kDefaultThrottleInterval;
  Duration exitTimeout = kDefaultExitTimeout;
  std::string workingDirectory;  // "/" when empty, as launchd does
  std::string standardInPath;    // /dev/null when empty
  std::string standardOutPath;
  std::string standardErrorPath;
  std::string plistPath;   // where the job was loaded from
  std::string bundlePath;  // the registering application, for BundleProgram

  // launchd starts a job at load when asked to, and also whenever it is kept
  // alive: an always-running job, or one whose exit status decides a restart.
  bool startsAtLoad() const { return runAtLoad || keepAlive != KeepAlive::Never; }
};

// A parse failure's description.
struct JobSpecError {
  std::string message;
};
using JobSpecResult = std::variant<JobSpec, JobSpecError>;

// Reads a job property list (XML or binary). `bundlePath` is the bundle that
// registers the job; without it a job that names only a BundleProgram is
// refused, because there is nothing to resolve it against.
JobSpecResult parseJobPlistFile(const std::string& path, const std::string& bundlePath = {});
JobSpecResult parseJobPlist(std::string_view data, const std::string& plistPath,
                            const std::string& bundlePath = {});

// The environment a job's program starts with: a small login environment like
// the one launchd gives its agents (never the caller's whole environment),
// the job's EnvironmentVariables, and XPC_SERVICE_NAME set to the label.
// `parent` is the service manager's own environment ("NAME=value" entries).
std::vector<std::string> jobEnvironment(const JobSpec& job, const std::vector<std::string>& parent);

}  // namespace vw::launchd
