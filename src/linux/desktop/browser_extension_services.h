#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "linux/desktop/browser_workspace.h"
#include "linux/desktop/desktop_entries.h"
#include "platform/executor.h"
#include "platform/safari_services.h"

namespace vw {

// Our web extension's state and settings page in the person's browser.
//
// The extension counts as enabled while it is installed and switched on in
// that browser, and the extension itself is the proof: while it runs, its
// background holds a native-messaging connection to the control relay, a
// program the browser starts as its own child. So: enabled exactly while a
// relay (a process running `relayProgram`) is a child of one of the
// browser's main processes of this user. A relay started by anything else
// (a test, a shell, another browser) proves nothing. While the browser is
// not running the answer is false; the wizard keeps the last value it saw.
//
// The settings are the browser's own page for extensions. Firefox's add-ons
// manager is opened on its command line (which starts Firefox when needed).
// Chromium and Chrome ignore chrome:// pages given on their command line, so
// there the running extension opens its own entry on the extensions page:
// its relays get SIGUSR1 and pass the request on. Without a live extension
// that fails with a text naming the page to type in, and nothing is started
// (the wizard then brings the browser up itself). Completions run on
// Queue::Default, never inline. Thread-safe.
class BrowserExtensionServices final : public SafariServices {
 public:
  // `profiles` says where the browsers keep this user's profiles ($HOME,
  // $XDG_CONFIG_HOME).
  BrowserExtensionServices(Executor& executor, BrowserWorkspace& browser,
                           XdgEnvironment profiles = XdgEnvironment::fromProcess(),
                           std::string relayProgram = kRelayProgram);

  // SafariServices:
  void getExtensionState(const std::string& identifier,
                         std::function<void(std::optional<bool> enabled)> completion) override;
  void showPreferencesForExtension(const std::string& identifier,
                                   std::function<void(std::optional<std::string> error)> completion) override;

  // Whether our extension is connected from the browser right now.
  bool extensionLive() const;
  // Hands `url` to the connected extension, which opens it once its routes
  // are up to date (a site just chosen must not load before the browser
  // routes it): the address goes into ~/.veldway/relay/PID.open of one
  // relay, which gets SIGUSR2. False, with nothing sent, when no relay of
  // the browser takes that signal; the caller then opens the page itself.
  bool openThroughExtension(const std::string& url) const;
  // What the browser's profiles in their usual place record about our
  // extension: Chromium's and Chrome's profiles under
  // $XDG_CONFIG_HOME/chromium (google-chrome), Firefox's under ~/.mozilla and
  // $XDG_CONFIG_HOME/mozilla. Profiles elsewhere (--user-data-dir, -profile)
  // are not seen. Files are parsed again only when they change.
  struct ProfileRecord {
    bool installed = false;  // a profile has it, switched on or not
    bool on = false;         // a profile has it switched on
  };
  ProfileRecord profileRecord() const;
  // Whether a profile has our extension, switched on or not.
  bool extensionInProfiles() const { return profileRecord().installed; }

  // The browser's page for our extension.
  static std::string settingsPage(BrowserKind kind);

  static constexpr const char* kExtensionIdentifier = "dev.quillfern.veldway.Extension";
  static constexpr const char* kRelayProgram = "Veldway Control";
  static constexpr const char* kChromiumExtensionId = "elfjjaiphfnhpoaoklefhghofmiiaonk";
  static constexpr const char* kFirefoxAddonId = "veldway@quillfern.dev";

 private:
  std::optional<std::string> showPreferences();
  // What the JSON file at `path` records of our extension, read by `read`;
  // cached by modification time.
  ProfileRecord fileRecord(const std::string& path, ProfileRecord (*read)(const nlohmann::json&)) const;

  Executor& executor_;
  BrowserWorkspace& browser_;
  const XdgEnvironment profiles_;
  const std::string relayProgram_;
  mutable std::mutex cacheMutex_;
  mutable std::map<std::string, std::pair<std::int64_t, ProfileRecord>> cache_;
};

// What the wizard page shows about the person's browser, beside the state
// it is pushed: which browser, its icon, whether our extension is on in it,
// and what the person installs from the bundle to add the extension.
struct BrowserInfo {
  bool found = false;                   // false: none of Chromium, Google Chrome, Firefox is installed
  std::string kind;                     // "chromium", "chrome", "firefox"; empty when not found
  std::string name;                     // "Chromium", "Google Chrome", "Firefox"; empty when not found
  std::string desktopId;                // its desktop entry, "chromium.desktop"
  std::optional<std::string> iconPath;  // an image file (PNG or SVG) of its icon
  bool isDefault = false;               // the person's default web browser
  bool running = false;                 // this user's instance of it runs
  bool extensionEnabled = false;        // our extension is connected from it now
  // Our extension is in one of its profiles (switched on or off), or is
  // connected from it now: what to install is then already done.
  bool extensionInstalled = false;
  // Our extension is switched on: connected now, or, while the browser is
  // closed, switched on in one of its profiles.
  bool extensionOn = false;
  // The exact thing to install from the bundle: the unpacked extension folder
  // "…/Contents/PlugIns/Veldway Extension.appex/Contents/Resources/
  // chromium-extension" (Chromium, Chrome: "Load unpacked" on the extensions
  // page, developer mode on) or the file "…/Veldway.xpi" in the same folder
  // (Firefox: "Install Add-on From File…" in the add-ons manager).
  std::string installSource;
  bool installSourceIsFolder = false;
  std::string settingsPage;  // the page that showPreferencesForExtension opens
  std::string extensionId;   // our id in that browser

  // {"found", "kind", "name", "desktopId", "iconPath" (string or null),
  //  "isDefault", "running", "extensionEnabled", "extensionInstalled", "extensionOn", "installSource",
  //  "installSourceIsFolder", "settingsPage", "extensionId"}
  nlohmann::json toJson() const;
};

// Describes the browser behind `services` for the application bundle at
// `bundlePath`. Reads /proc; call it off the main thread when that matters.
BrowserInfo describeBrowser(const BrowserExtensionServices& services, const BrowserWorkspace& browser,
                            const std::string& bundlePath);

}  // namespace vw
