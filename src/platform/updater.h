#pragma once

#include <memory>

namespace vw {

// What the updater calls back into (SPUUpdaterDelegate, the one hook).
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // Called on the main thread just before an update is installed.
  virtual void willInstallUpdate() = 0;
};

// A started updater controller; destroying it stops the updater.
class UpdaterController {
 public:
  virtual ~UpdaterController() = default;
};
using UpdaterControllerPtr = std::unique_ptr<UpdaterController>;

class UpdaterFactory {
 public:
  virtual ~UpdaterFactory() = default;
  // Creates the controller with starting-updater true and `delegate`.
  virtual UpdaterControllerPtr startUpdater(UpdaterDelegate& delegate) = 0;
};

}  // namespace vw
