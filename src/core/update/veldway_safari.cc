#include "core/update/veldway_safari.h"

namespace vw {

void VeldwaySafari::quitIfRunning(bool markReopen) {
  Workspace& workspace = *platform_.workspace;
  const auto running = workspace.runningApplications(kBundleIdentifier);
  if (running.empty()) return;

  if (markReopen) platform_.defaults->set(kReopenKey, true);
  for (const auto& app : running) workspace.terminate(app);

  // The pause between checks is a wait on a semaphore nobody signals, so
  // that it runs on the executor's clock rather than the wall clock.
  const SemaphorePtr pause = platform_.executor->createSemaphore();
  const MonoTime deadline = platform_.clock->now() + seconds(kQuitDeadlineSeconds);
  while (platform_.clock->now() < deadline) {
    if (workspace.runningApplications(kBundleIdentifier).empty()) return;
    pause->waitFor(seconds(kPollIntervalSeconds));
  }
  for (const auto& app : workspace.runningApplications(kBundleIdentifier)) workspace.forceTerminate(app);
}

void VeldwaySafari::reopenIfFlagged() {
  UserDefaults& defaults = *platform_.defaults;
  if (!defaults.boolValue(kReopenKey)) return;
  // Cleared first: whatever happens next, the browser is reopened at most
  // once per update.
  defaults.set(kReopenKey, false);
  platform_.workspace->openApplication(platform_.paths.safariApp, /*activates=*/true, nullptr);
}

}  // namespace vw
