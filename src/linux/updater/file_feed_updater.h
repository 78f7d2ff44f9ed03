#pragma once

#include <memory>
#include <string>

#include "linux/updater/install.h"
#include "platform/platform.h"
#include "platform/ui.h"
#include "platform/updater.h"

namespace vw {

// Stand-in for the updater framework on Linux: an updater controller that
// looks for updates in a local feed file and installs them.
//
// The feed is named by the running bundle's Info.plist under "SUFeedURL" (a
// file:// URL or an absolute path; see linux/updater/feed.h for its format).
// The controller checks once right after it starts and then every
// "SUScheduledCheckInterval" seconds (one hour when absent), always on the
// main queue. When the feed offers a version newer than the bundle's
// CFBundleShortVersionString, it copies the offered bundle beside the
// running one and checks that copy (so a bundle that changes after it was
// looked at is never what gets installed): it must
//   - carry the feed's update signature ("edSignature"), made with the key
//     whose public half the running bundle's Info.plist holds under
//     "SUPublicEDKey" (checked first: nothing else of the offer is trusted
//     before it holds),
//   - be the same app (same identifier) at the promised version, and
//   - satisfy the code-signature requirement the composition root gives
//     (the same one the relocation checks).
// A refused offer (or one that cannot be copied) is logged once, its copy
// removed, and nothing else happens. Otherwise it
//   1. calls the delegate's willInstallUpdate() on the main thread,
//   2. swaps the checked copy with the running bundle in one atomic step
//      (or, where that is impossible, moves the old one aside and puts it
//      back if the new one cannot be moved in),
//   3. starts a shell that waits for this process to exit and then opens the
//      installed bundle with the open tool, and
//   4. asks the application to terminate.
// A failed install is logged, leaves the running bundle as it was, is
// reported to the delegate's didAbortWithError() (the hook had run), and that
// version is not tried again in this run. Without a feed the controller does
// nothing.
class FileFeedUpdaterFactory final : public UpdaterFactory {
 public:
  // What checking and installing an offer needs, and the queue checks run on.
  struct Services : updater::InstallServices {
    Executor* executor = nullptr;
  };

  explicit FileFeedUpdaterFactory(Services services) : services_(std::move(services)) {}

  // UpdaterFactory:
  UpdaterControllerPtr startUpdater(UpdaterDelegate& delegate) override;

  static constexpr const char* kFeedURLKey = "SUFeedURL";
  static constexpr const char* kCheckIntervalKey = "SUScheduledCheckInterval";
  static constexpr const char* kPublicKeyKey = "SUPublicEDKey";
  static constexpr double kDefaultCheckIntervalSeconds = 3600;

 private:
  Services services_;
};

}  // namespace vw
