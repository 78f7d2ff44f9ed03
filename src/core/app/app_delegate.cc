#include "core/app/app_delegate.h"

#include <stdexcept>
#include <string>

namespace vw {

AppDelegate::AppDelegate(LaunchSteps steps) : steps_(std::move(steps)) {
  const char* missing = !steps_.ensureRegistered  ? "ensureRegistered"
                        : !steps_.offerIfNeeded   ? "offerIfNeeded"
                        : !steps_.reopenIfFlagged ? "reopenIfFlagged"
                        : !steps_.updaterFactory  ? "updaterFactory"
                        : !steps_.updaterDelegate ? "updaterDelegate"
                                                  : nullptr;
  if (missing) throw std::invalid_argument(std::string("AppDelegate: launch step not wired: ") + missing);
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
  // Each step handles and logs its own failures, so the sequence always runs
  // to the end; the order matters (registration before relocation, the
  // browser reopened before the updater can act).
  steps_.ensureRegistered();
  steps_.offerIfNeeded();
  steps_.reopenIfFlagged();
  updaterController_ = steps_.updaterFactory->startUpdater(*steps_.updaterDelegate);
}

}  // namespace vw
