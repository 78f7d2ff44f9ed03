#pragma once

#include "platform/platform.h"

namespace vw {

// Quits the browser before an update (it hosts the extension that ships in
// our bundle) and reopens it at the next launch.
//
// quitIfRunning() blocks its caller for up to the quit deadline; its waits go
// through the injected clock and executor, so tests run them in virtual time.
class VeldwaySafari {
 public:
  explicit VeldwaySafari(Platform& platform) : platform_(platform) {}

  // Asks every running instance to quit, waits for them to go, and forces
  // the ones that are still there at the deadline. With `markReopen`, the
  // next launch reopens the browser.
  void quitIfRunning(bool markReopen);
  // Reopens the browser once if an update quit it.
  void reopenIfFlagged();

  static constexpr const char* kBundleIdentifier = "com.apple.Safari";
  static constexpr const char* kReopenKey = "veldway.reopenSafariAfterUpdate";
  static constexpr double kQuitDeadlineSeconds = 10.0;
  static constexpr double kPollIntervalSeconds = 0.15;

 private:
  Platform& platform_;
};

}  // namespace vw
