#pragma once

#include <string>

#include "platform/executor.h"
#include "platform/safari_services.h"
#include "platform/workspace.h"

namespace vw {

// Stands in for the browser's extension services (the extension manager and
// the browser's "show the preferences of this extension"), which Linux does
// not have. Its state is per user, in files under `stateDir`
// ($HOME/.veldway-platform/safari):
//
//   enabled/IDENTIFIER     exists while the extension IDENTIFIER is switched on
//   fail-state             present: reading an extension's state fails
//   fail-preferences       present: showing the preferences fails, with the
//                          file's first line (or a default text) as the error
//   enable-on-preferences  present: showing the preferences switches the
//                          extension on, as a user ticking its box would
//   preferences.log        one line "show-preferences IDENTIFIER" appended
//                          for each pane that was shown
//
// Showing the preferences succeeds only while the browser (an application
// with identifier "com.apple.Safari") runs. Completions run on
// Queue::Default, never inline. Thread-safe.
class StandInSafariServices final : public SafariServices {
 public:
  StandInSafariServices(Executor& executor, Workspace& workspace, std::string stateDir);

  // SafariServices:
  void getExtensionState(const std::string& identifier,
                         std::function<void(std::optional<bool> enabled)> completion) override;
  void showPreferencesForExtension(const std::string& identifier,
                                   std::function<void(std::optional<std::string> error)> completion) override;

  static constexpr const char* kBrowserIdentifier = "com.apple.Safari";

 private:
  std::optional<std::string> showPreferences(const std::string& identifier);

  Executor& executor_;
  Workspace& workspace_;
  const std::string stateDir_;
};

}  // namespace vw
