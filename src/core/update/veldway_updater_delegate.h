#pragma once

#include "platform/platform.h"
#include "platform/updater.h"

namespace vw {

class VeldwayHelper;
class VeldwaySafari;

// The updater's delegate. Its one hook runs on the main thread just before an
// update replaces the bundle, and stops everything that runs from the bundle:
// the helper in each of its three forms, and the browser that hosts our
// extension.
//
// One instance, owned by the composition root for the life of the process.
class VeldwayUpdaterDelegate : public UpdaterDelegate {
 public:
  VeldwayUpdaterDelegate(Platform& platform, VeldwayHelper& helper, VeldwaySafari& safari)
      : platform_(platform), helper_(helper), safari_(safari) {}

  // UpdaterDelegate:
  void willInstallUpdate() override;

  static constexpr const char* kAgentPlistName = "dev.quillfern.veldwayd.plist";

 private:
  Platform& platform_;
  VeldwayHelper& helper_;
  VeldwaySafari& safari_;
};

}  // namespace vw
