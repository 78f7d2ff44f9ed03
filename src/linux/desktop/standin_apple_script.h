#pragma once

#include "platform/safari_services.h"

namespace vw {

// AppleScript does not exist on Linux. Compiling always succeeds (there is
// nothing to check the source against); running a script changes nothing and
// reports the error dictionary the platform gives when scripting is not
// available, so callers take their failure path.
class StandInAppleScriptEngine final : public AppleScriptEngine {
 public:
  // AppleScriptEngine:
  std::unique_ptr<AppleScript> compile(const std::string& source) override;

  // The textual description execute() reports.
  static const char* errorDescription();
};

}  // namespace vw
