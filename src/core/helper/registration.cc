// Registration of the helper as the user's login-item agent.
#include <memory>

#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"

namespace vw {
namespace {

// How long a re-registration waits for the old registration to go away. The
// service manager usually answers at once; when it does not, registering over
// it still works, so the wait is only a courtesy.
constexpr double kUnregisterWaitSeconds = 2.0;

}  // namespace

void VeldwayHelper::ensureRegistered() {
  const std::string path = platform_.bundle->bundlePath();
  if (relocate_.needsRelocation(path)) {
    // The relocation offer that runs next moves the app and relaunches it; a
    // registration from here would point the agent at a copy about to vanish.
    log("Veldway: not registering the helper agent from " + path + "; relocating first");
    return;
  }
  if (!relocate_.isStableInstall(path)) {
    log("Veldway: running outside Applications (" + path + "); helper runs for this session only");
  } else {
    registerAgent(/*openLoginItemsIfNeeded=*/true);
  }
  // The recovery never opens System Settings by itself: only the launch-time
  // registration above may do that, in front of the user.
  platform_.executor->post(Queue::UserInitiated, [this] {
    ensureRunning(/*openLoginItemsIfNeeded=*/false, /*retrySessionRetire=*/false, [this](bool answered) {
      if (!answered) log("Veldway: helper still unreachable after ensureRegistered recovery");
    });
  });
}

void VeldwayHelper::registerAgent(bool openLoginItemsIfNeeded) {
  const std::string path = platform_.bundle->bundlePath();
  if (!relocate_.isStableInstall(path)) return;

  if (usingUserAgent()) {
    const auto stored = platform_.defaults->string(kAgentBundlePathKey);
    if (stored && *stored == path && userAgentLoaded()) return;
    installUserAgent();
    return;
  }

  AgentServicePtr service = platform_.serviceManagement->agentService(kAgentPlistName);
  const int status = service->status();
  if (status == kAgentRequiresApproval) {
    log("Veldway: helper agent requires approval; opening Login Items");
    if (openLoginItemsIfNeeded) platform_.serviceManagement->openSystemSettingsLoginItems();
    return;
  }
  if (status == kAgentEnabled) {
    const auto stored = platform_.defaults->string(kAgentBundlePathKey);
    if (stored && *stored == path) return;
    log("Veldway: helper agent was registered from another path; re-registering from " + path);
    rebootstrapAgent(openLoginItemsIfNeeded);
    return;
  }
  if (auto error = service->registerAgent()) {
    log("Veldway: failed to register helper agent: " + *error);
    return;
  }
  platform_.defaults->set(kAgentBundlePathKey, path);
  log("Veldway: helper agent registered (status=" + std::to_string(service->status()) + ")");
  if (openLoginItemsIfNeeded && service->status() == kAgentRequiresApproval)
    platform_.serviceManagement->openSystemSettingsLoginItems();
}

void VeldwayHelper::rebootstrapAgent(bool openLoginItemsIfNeeded) {
  const std::string path = platform_.bundle->bundlePath();
  if (!relocate_.isStableInstall(path)) {
    log("Veldway: not registering the helper agent from " + path + " (translocated or outside Applications)");
    return;
  }
  if (usingUserAgent()) {
    installUserAgent();
    return;
  }

  AgentServicePtr service = platform_.serviceManagement->agentService(kAgentPlistName);
  const int status = service->status();
  log("Veldway: rebootstrap helper agent (was status=" + std::to_string(status) + ")");
  if (status == kAgentEnabled || status == kAgentRequiresApproval) unregisterAndWait(*service);

  if (auto error = service->registerAgent()) {
    log("Veldway: helper agent re-register failed: " + *error);
  } else {
    platform_.defaults->set(kAgentBundlePathKey, path);
    log("Veldway: helper agent re-registered (status=" + std::to_string(service->status()) + ")");
  }
  // This runs on background threads too; System Settings is opened from the
  // main queue.
  if (openLoginItemsIfNeeded && service->status() == kAgentRequiresApproval)
    platform_.executor->post(Queue::Main,
                             [this] { platform_.serviceManagement->openSystemSettingsLoginItems(); });
}

void VeldwayHelper::unregisterAgentAndWait() {
  AgentServicePtr service = platform_.serviceManagement->agentService(kAgentPlistName);
  unregisterAndWait(*service);
}

void VeldwayHelper::unregisterAndWait(AgentService& service) {
  // The handler may run after the wait has given up, so it shares ownership
  // of the semaphore rather than pointing into this frame.
  std::shared_ptr<Semaphore> done = platform_.executor->createSemaphore();
  service.unregister([done](std::optional<std::string>) { done->signal(); });
  done->waitFor(seconds(kUnregisterWaitSeconds));
}

}  // namespace vw
