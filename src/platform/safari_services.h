#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vw {

// SFSafariExtensionManager / SFSafariApplication. Completions run on any thread.
class SafariServices {
 public:
  virtual ~SafariServices() = default;
  // enabled is absent when no state came back (an error).
  virtual void getExtensionState(const std::string& identifier,
                                 std::function<void(std::optional<bool> enabled)> completion) = 0;
  // The error's localized description, or nothing on success.
  virtual void showPreferencesForExtension(
      const std::string& identifier, std::function<void(std::optional<std::string> error)> completion) = 0;
};

// NSAppleScript.
class AppleScript {
 public:
  virtual ~AppleScript() = default;
  // Runs synchronously; the error dictionary's textual description, if any.
  virtual std::optional<std::string> execute() = 0;
};

class AppleScriptEngine {
 public:
  virtual ~AppleScriptEngine() = default;
  // Absent when the source cannot be compiled.
  virtual std::unique_ptr<AppleScript> compile(const std::string& source) = 0;
};

}  // namespace vw
