#include "core/update/veldway_updater_delegate.h"

#include "core/helper/veldway_helper.h"
#include "core/update/veldway_safari.h"

namespace vw {

void VeldwayUpdaterDelegate::willInstallUpdate() {
  // The login-item agent is let go without waiting: the update must not hang
  // on the service manager, and the installed copy registers it again.
  stoppedForUpdate_ = true;
  platform_.serviceManagement->agentService(kAgentPlistName)->unregister([](std::optional<std::string>) {});
  helper_.stopUserAgentForUpdate();
  helper_.stopSpawnedHelperTask();
  safari_.quitIfRunning(/*markReopen=*/true);
}

void VeldwayUpdaterDelegate::didAbortWithError(const std::string& error) {
  if (!stoppedForUpdate_) return;  // nothing was stopped, nothing to bring back
  stoppedForUpdate_ = false;
  platform_.log->line("Veldway: update not installed (" + error +
                      "); bringing back the helper and the browser the update stopped");
  // No relaunch will register the helper again: the ladder does it now, off
  // the main thread, as the launch-time recovery would. The agent's own
  // unregister may still be finishing; the ladder's re-registration does not
  // depend on it.
  Log* log = platform_.log;
  platform_.executor->post(Queue::UserInitiated, [this, log] {
    helper_.ensureRunning(/*openLoginItemsIfNeeded=*/false, /*retrySessionRetire=*/true,
                          [log](bool answered) {
                            if (!answered)
                              log->line("Veldway: helper still unreachable after the failed update");
                          });
  });
  // Reopens the browser exactly when the hook quit it (and clears the mark).
  safari_.reopenIfFlagged();
}

}  // namespace vw
