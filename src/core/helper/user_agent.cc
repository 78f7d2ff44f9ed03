// The per-user LaunchAgent that takes over when the login-item agent is
// enabled but its helper never answers.
#include <nlohmann/json.hpp>

#include "core/helper/path_util.h"
#include "core/helper/veldway_helper.h"
#include "core/helper/xml_plist.h"
#include "core/relocate/veldway_relocate.h"

namespace vw {
namespace {

constexpr const char* kUserAgentPlistRelative = "Library/LaunchAgents/dev.quillfern.veldwayd.user.plist";
constexpr int kAgentWaitAttempts = 12;
constexpr double kAgentWaitInterval = 1.0;

}  // namespace

std::string VeldwayHelper::userAgentPlistPath() const {
  return joinPath(platform_.files->homeDirectory(), kUserAgentPlistRelative);
}

// The launchd domain of the current user's GUI session; uid 501 gives "gui/501".
std::string VeldwayHelper::guiDomain() const {
  return "gui/" + std::to_string(platform_.processTable->currentUid());
}

// installUserAgent stores "user" here. Any other value, or none, keeps registerAgent and
// rebootstrapAgent on the login-item agent path.
bool VeldwayHelper::usingUserAgent() const {
  const auto mode = platform_.defaults->string(kAgentModeKey);
  return mode && *mode == "user";
}

// Runs launchctl synchronously and blocks the calling thread, with all streams discarded. It
// returns the exit status from waitUntilExit, or -1 when launchctl could not be started.
int32_t VeldwayHelper::launchctl(const std::vector<std::string>& args) {
  SpawnOptions options;
  options.executable = platform_.paths.launchctl;
  options.args = args;
  options.in = Stdio::null();
  options.out = Stdio::null();
  options.err = Stdio::null();
  SpawnResult started = platform_.processes->spawn(options);
  if (!started.process) return -1;
  return started.process->waitUntilExit();
}

// print exits with 0 only when the label is loaded in the GUI domain.
bool VeldwayHelper::userAgentLoaded() {
  return launchctl({"print", guiDomain() + "/" + kUserAgentLabel}) == 0;
}

void VeldwayHelper::installUserAgent() {
  const std::string bundlePath = platform_.bundle->bundlePath();
  if (!relocate_.isStableInstall(bundlePath)) return;

  // Both registrations must not start the same helper at once.
  unregisterAgentAndWait();

  const std::string helperPath = helperExecutablePath();
  const nlohmann::json agent = {
      {"Label", kUserAgentLabel},
      {"ProgramArguments", nlohmann::json::array({helperPath})},
      {"RunAtLoad", true},
      {"KeepAlive", true},
      {"ProcessType", "Interactive"},
  };
  const std::string plistPath = userAgentPlistPath();

  // A non-empty FsError means failure. A failed directory creation skips the write and falls
  // through to the log below.
  FsError error = platform_.files->createDirectories(parentPath(plistPath));
  if (!error) {
    auto data = xmlPropertyList(agent);
    error = data ? platform_.files->writeFileAtomically(plistPath, *data)
                 : FsError("the agent's property list could not be serialised");
  }
  if (error) {
    log("Veldway: could not write " + plistPath + ": " + *error);
    return;
  }

  const std::string domain = guiDomain();
  // Unloading first makes launchd pick up the rewritten file; it fails
  // harmlessly when nothing is loaded.
  launchctl({"bootout", domain + "/" + kUserAgentLabel});
  // This exit code is only logged. The mode and bundle path below are stored whatever it is.
  const int32_t bootstrapCode = launchctl({"bootstrap", domain, plistPath});

  // Recording the mode sends later registerAgent and rebootstrapAgent calls straight to
  // installUserAgent.
  platform_.defaults->set(kAgentModeKey, "user");
  platform_.defaults->set(kAgentBundlePathKey, bundlePath);
  log("Veldway: per-user helper agent loaded from " + helperPath +
      " (bootstrap rc=" + std::to_string(bootstrapCode) + ")");
}

// Waits up to 12 passes, 1 s apart, for a helper that reports itself as an agent. If none answers
// and the login-item agent reports enabled, it installs the per-user agent and waits another 12
// passes. Once the mode is "user", the !usingUserAgent test stops any second switch.
void VeldwayHelper::agentOrUserAgentFallback(BoolCompletion completion) {
  waitForAgent(kAgentWaitAttempts, kAgentWaitInterval, [this, completion](bool agentAnswered) mutable {
    if (agentAnswered) {
      completion(true);
      return;
    }
    if (relocate_.isStableInstall(platform_.bundle->bundlePath()) && !usingUserAgent() &&
        platform_.serviceManagement->agentService(kAgentPlistName)->status() == kAgentEnabled) {
      log("Veldway: SMAppService agent enabled but not running; switching to the per-user agent");
      installUserAgent();
      waitForAgent(kAgentWaitAttempts, kAgentWaitInterval, std::move(completion));
      return;
    }
    completion(false);
  });
}

// Only the per-user agent is handled here. Booting its job out stops launchd from relaunching the
// helper, which KeepAlive would otherwise do.
void VeldwayHelper::stopUserAgentForUpdate() {
  if (!usingUserAgent()) return;
  launchctl({"bootout", guiDomain() + "/" + kUserAgentLabel});
}

}  // namespace vw
