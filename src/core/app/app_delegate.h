#pragma once

#include <functional>

#include "platform/updater.h"

namespace vw {

// The application delegate: runs the launch sequence in its fixed order and
// owns the updater controller for the life of the process.
class AppDelegate {
 public:
  // The four launch steps, bound by the composition root to the supervisor,
  // the relocation, the browser restart and the updater. Every one is
  // required: a step left out would silently drop part of the launch.
  struct LaunchSteps {
    std::function<void()> ensureRegistered;
    std::function<void()> offerIfNeeded;
    std::function<void()> reopenIfFlagged;
    UpdaterFactory* updaterFactory = nullptr;
    UpdaterDelegate* updaterDelegate = nullptr;
  };

  // Throws std::invalid_argument naming the first step that is missing.
  explicit AppDelegate(LaunchSteps steps);
  ~AppDelegate();

  void applicationDidFinishLaunching();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

  // None until the launch sequence has run.
  UpdaterController* updaterController() const { return updaterController_.get(); }

 private:
  LaunchSteps steps_;
  UpdaterControllerPtr updaterController_;
};

}  // namespace vw
