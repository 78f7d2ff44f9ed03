#pragma once

#include <memory>
#include <string>

namespace vw {

// What the updater calls back into (SPUUpdaterDelegate, the one hook).
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // Called on the main thread just before an update is installed.
  virtual void willInstallUpdate() = 0;
  // Called on the main thread when an update could not be installed after
  // willInstallUpdate() had run: the application goes on running from its
  // old bundle. `error` says why the install failed.
  virtual void didAbortWithError(const std::string& error) = 0;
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
