#pragma once

#include <string>

#include "platform/log.h"

namespace vw {

// The application's place in the person's applications menu: a desktop entry
// whose Exec starts the installed bundle's executable, and the application's
// icon in the user's hicolor theme. Written at launch from a stable install
// only (a copy in Downloads or a build folder would leave an entry behind
// that breaks when it goes), and rewritten when the installed copy moved.
// The entry's one action, "Check for Updates…", starts the executable with
// kCheckForUpdatesArgument (a running instance is asked to check instead).
class DesktopEntry {
 public:
  static constexpr const char* kFileName = "dev.quillfern.Veldway.desktop";
  static constexpr const char* kIconName = "dev.quillfern.Veldway";
  // The icon inside the bundle.
  static constexpr const char* kBundleIcon = "Contents/Resources/Veldway.svg";
  static constexpr const char* kCheckForUpdatesAction = "check-for-updates";
  static constexpr const char* kCheckForUpdatesArgument = "--check-for-updates";

  // Whether the command line carries kCheckForUpdatesArgument.
  static bool asksToCheckForUpdates(int argc, char** argv);

  // The entry for the bundle at `bundlePath`.
  static std::string text(const std::string& bundlePath);
  // `argument` as one argument of an Exec line (quoted where needed).
  static std::string execArgument(const std::string& argument);

  // $XDG_DATA_HOME, else `home`/.local/share.
  static std::string dataHome(const std::string& home);
  static std::string entryPath(const std::string& dataHome);
  static std::string iconPath(const std::string& dataHome);

  // Writes the entry and the icon under `dataHome` where they differ from
  // what is there. Failures are logged; true when both are in place.
  static bool install(const std::string& dataHome, const std::string& bundlePath, Log& log);
};

}  // namespace vw
