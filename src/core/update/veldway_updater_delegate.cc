#include "core/update/veldway_updater_delegate.h"

#include "core/helper/veldway_helper.h"
#include "core/update/veldway_safari.h"

namespace vw {

void VeldwayUpdaterDelegate::willInstallUpdate() {
  // The login-item agent is let go without waiting: the update must not hang
  // on the service manager, and the installed copy registers it again.
  platform_.serviceManagement->agentService(kAgentPlistName)->unregister([](std::optional<std::string>) {});
  helper_.stopUserAgentForUpdate();
  helper_.stopSpawnedHelperTask();
  safari_.quitIfRunning(/*markReopen=*/true);
}

}  // namespace vw
