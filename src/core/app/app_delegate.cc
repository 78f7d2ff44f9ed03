#include "core/app/app_delegate.h"

namespace vw {

AppDelegate::AppDelegate(LaunchSteps steps) : steps_(std::move(steps)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
  // Each step handles and logs its own failures, so the sequence always runs
  // to the end; the order matters (registration before relocation, the
  // browser reopened before the updater can act).
  if (steps_.ensureRegistered) steps_.ensureRegistered();
  if (steps_.offerIfNeeded) steps_.offerIfNeeded();
  if (steps_.reopenIfFlagged) steps_.reopenIfFlagged();
  if (steps_.updaterFactory && steps_.updaterDelegate) {
    updaterController_ = steps_.updaterFactory->startUpdater(*steps_.updaterDelegate);
  }
}

}  // namespace vw
