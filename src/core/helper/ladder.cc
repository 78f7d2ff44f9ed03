// The recovery ladder: makes sure a helper of the app's own version answers,
// climbing through hand-over, restart, re-registration, the per-user agent
// and a session helper until one does.
#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"

namespace vw {
namespace {

// Shown for helpers too old to report their version.
constexpr const char* kUnversionedHelper = "pre-1.12.5";

}  // namespace

void VeldwayHelper::ensureRunning(bool openLoginItemsIfNeeded, bool retrySessionRetire,
                                  BoolCompletion completion) {
  if (retrySessionRetire) {
    std::lock_guard guard(lock_);
    retiredSessionHelper_ = false;
  }
  probePorts(controlPorts(), 0,
             [this, openLoginItemsIfNeeded, completion = std::move(completion)](bool answered) mutable {
               climbLadder(answered, openLoginItemsIfNeeded, std::move(completion));
             });
}

void VeldwayHelper::climbLadder(bool answered, bool openLoginItemsIfNeeded, BoolCompletion completion) {
  const HelperRecord helper = lastHelper();

  // Rung 1: in a stable install the helper belongs to launchd; a copy that
  // runs for the session hands over to the agent, once until re-armed.
  if (answered && !helper.isAgent && relocate_.isStableInstall(platform_.bundle->bundlePath())) {
    bool handOver = false;
    {
      std::lock_guard guard(lock_);
      if (!retiredSessionHelper_) {
        retiredSessionHelper_ = true;
        handOver = true;
      }
    }
    if (handOver) {
      log("Veldway: helper pid " + std::to_string(helper.pid) +
          " is a session copy; handing over to the LaunchAgent");
      rebootstrapAgent(openLoginItemsIfNeeded);
      stopSessionHelper(helper.pid);
      agentOrUserAgentFallback([this, completion = std::move(completion)](bool agentAnswered) mutable {
        ladderTail(agentAnswered, std::move(completion));
      });
      return;
    }
  }

  const std::string appVersion = platform_.bundle->shortVersion();

  // Rung 3: nobody answers; have launchd start the agent afresh.
  if (!answered) {
    rebootstrapAgent(openLoginItemsIfNeeded);
    agentOrUserAgentFallback([this, completion = std::move(completion)](bool agentAnswered) mutable {
      ladderTail(agentAnswered, std::move(completion));
    });
    return;
  }

  // Rung 2: a helper of another version is restarted once per run; after
  // that it is accepted as it is.
  bool restart = false;
  {
    std::lock_guard guard(lock_);
    if (!restartedStaleHelper_ && !appVersion.empty() && helper.version != appVersion) {
      restartedStaleHelper_ = true;
      restart = true;
    }
  }
  if (!restart) {
    completion(true);
    return;
  }
  log("Veldway: helper " + (helper.version.empty() ? std::string(kUnversionedHelper) : helper.version) +
      " != app " + appVersion + "; restarting agent");
  rebootstrapAgent(/*openLoginItemsIfNeeded=*/false);
  waitForHelper(20, 1.0, std::move(completion));
}

void VeldwayHelper::ladderTail(bool agentAnswered, BoolCompletion completion) {
  if (agentAnswered) {
    completion(true);
    return;
  }
  // Any helper will do now, an agent or not.
  waitForHelper(1, 0.1, [this, completion = std::move(completion)](bool answered) mutable {
    if (answered) {
      completion(true);
      return;
    }
    // Rung 4: run the helper ourselves for this session.
    spawnBundledHelperIfNeeded();
    waitForHelper(12, 0.35, std::move(completion));
  });
}

}  // namespace vw
