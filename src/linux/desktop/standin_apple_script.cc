/*
 * Supplies a script engine for a system without one: compile() accepts any source, and running the
 * script it returns changes nothing and hands back the fixed text from errorDescription().
 */
#include "linux/desktop/standin_apple_script.h"

namespace vw {
namespace {

class UnavailableScript final : public AppleScript {
 public:
  // Keeps no state, so every run returns a new copy of the same description.
  std::optional<std::string> execute() override {
    return std::string(StandInAppleScriptEngine::errorDescription());
  }
};

}  // namespace

const char* StandInAppleScriptEngine::errorDescription() {
  return "{NSAppleScriptErrorBriefMessage = \"AppleScript is not available on this system.\"; "
         "NSAppleScriptErrorMessage = \"AppleScript is not available on this system.\"; "
         "NSAppleScriptErrorNumber = -1750;}";
}

// The source is never read; every call returns a new script object that the caller owns.
std::unique_ptr<AppleScript> StandInAppleScriptEngine::compile(const std::string&) {
  return std::make_unique<UnavailableScript>();
}

}  // namespace vw
