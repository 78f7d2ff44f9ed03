#pragma once

#include "platform/platform.h"
#include "platform/updater.h"

namespace vw {

class VeldwayHelper;
class VeldwaySafari;

// The updater's delegate. Its one hook runs on the main thread just before an
// update replaces the bundle, and stops everything that runs from the bundle:
// the helper in each of its three forms, and the browser that hosts our
// extension. When the install then fails, the application keeps running
// from the old bundle, so it brings back what the hook stopped: the helper,
// through the recovery ladder, and the browser, when the hook quit it.
//
// One instance, owned by the composition root for the life of the process.
class VeldwayUpdaterDelegate : public UpdaterDelegate {
 public:
  VeldwayUpdaterDelegate(Platform& platform, VeldwayHelper& helper, VeldwaySafari& safari)
      : platform_(platform), helper_(helper), safari_(safari) {}

  // UpdaterDelegate:
  void willInstallUpdate() override;
  void didAbortWithError(const std::string& error) override;

  static constexpr const char* kAgentPlistName = "dev.quillfern.veldwayd.plist";

 private:
  Platform& platform_;
  VeldwayHelper& helper_;
  VeldwaySafari& safari_;
  bool stoppedForUpdate_ = false;  // main thread only
};

}  // namespace vw
