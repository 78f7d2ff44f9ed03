#pragma once

#include <cstddef>

#include "core/extension/extension_context.h"
#include "core/extension/operating_system_version.h"
#include "platform/log.h"

namespace vw {

// The native side of the Veldway web extension: every native message sent by
// the extension's scripts is logged (the start of its JSON text and its size)
// and answered with the message echoed back as {"echo": message}. There is no failure path: whatever is
// missing or of the wrong type ends in the same reply shape, with a null echo.
//
// It keeps no request state, so concurrent requests do not interact. The log
// and the running system's version (which decides where the profile is
// found) are handed in by whoever hosts it.
class SafariWebExtensionHandler : public NSExtensionRequestHandling {
 public:
  // The first system version that delivers the profile under
  // SFExtensionProfileKey; earlier ones use "profile".
  static constexpr OperatingSystemVersion kProfileKeyVersion{14, 0, 0};
  // How much of a message's JSON text goes into the log line at most; a
  // longer text is cut at a character boundary and marked with an ellipsis.
  static constexpr std::size_t kLoggedMessageBytes = 256;

  SafariWebExtensionHandler(Log& log, OperatingSystemVersion runningVersion)
      : log_(log), runningVersion_(runningVersion) {}

  // NSExtensionRequestHandling:
  void beginRequest(NSExtensionContext& context) override;

 private:
  Log& log_;
  OperatingSystemVersion runningVersion_;
};

}  // namespace vw
