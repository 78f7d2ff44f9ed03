#pragma once

#include <optional>
#include <string>

#include "core/wizard/wizard_state.h"

namespace vw {

// What the wizard page is told about the person's browser: its name, an icon
// the page can show (inline, as the page loads nothing from outside its own
// folder) and where the bundle keeps our extension for that kind of browser.
class BrowserPage {
 public:
  // What the application knows of the browser it works with.
  struct Facts {
    std::string name;                        // "Chromium", "Google Chrome", "Firefox"
    std::string family;                      // "chromium" or "firefox"
    std::string icon;                        // a file path or an icon-theme name; may be empty
    std::optional<bool> extensionInstalled;  // absent when not known
    std::optional<bool> extensionOn;         // switched on (in the profile while it is closed)
  };

  // The extension inside the bundle, per family.
  static constexpr const char* kExtensionResources =
      "Contents/PlugIns/Veldway Extension.appex/Contents/Resources";
  static std::string extensionSource(const std::string& bundlePath, const std::string& family);

  // `icon` as a data: URL: a PNG, SVG or ICO file, or an icon-theme name
  // looked up at 48 pixels. Empty when there is none or it is unreadable or
  // larger than the page should carry.
  static std::string iconDataUrl(const std::string& icon);

  // The page's view of `facts` (none: no supported browser is installed).
  static std::optional<PageBrowser> describe(const std::optional<Facts>& facts,
                                             const std::string& bundlePath);
};

}  // namespace vw
