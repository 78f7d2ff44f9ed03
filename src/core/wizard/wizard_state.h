#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vw {

// What the wizard knows about the helper after one scan: the six signals,
// in the order the state push hands them on.
struct HelperSignals {
  bool helperRunning = false;
  bool helperBackground = false;
  bool providerConnected = false;
  bool siteRouted = false;
  bool engineNeedsRestart = false;
  std::optional<int> controlPort;
};

// The nine values the page receives with each state push.
struct WizardState {
  bool extensionEnabled = false;
  bool safariRunning = false;
  bool installStable = false;
  HelperSignals helper;
};

// The text evaluated in the page for `state`: a guarded call of
// window.vwState with an object literal whose fields keep a fixed order and
// carry no spaces, so the page (and anyone reading logs) sees one stable form.
std::string stateScript(const WizardState& state);

// The text that hands the page the sites stored in the user defaults, so the
// page shows the application's own record of them rather than a copy of its
// own: a guarded call of window.vwStoredIntent with "seeds" (an array, or
// null when none are stored) and "intent" (a string, or null when absent).
std::string storedIntentScript(const std::optional<std::vector<std::string>>& seeds,
                               const std::optional<std::string>& intent);

// The text that tells the page a restart it asked for has finished (the
// helper accepted it or not): a guarded call of window.vwRestartFinished.
// The state push that follows shows the outcome; this ends the page's wait
// even when that state looks like the one before.
std::string restartFinishedScript(bool accepted);

// The browser the application works with, as the page shows it.
struct PageBrowser {
  std::string name;                        // as its desktop entry names it, e.g. "Chromium"
  std::string family;                      // "chromium" or "firefox": how our extension gets in
  std::string icon;                        // a data: URL, or empty
  std::optional<bool> extensionInstalled;  // absent when not known
  // Switched on: the live extension, or while the browser is closed what its
  // profile records. Absent when not known.
  std::optional<bool> extensionOn;
  std::string extensionSource;  // the bundle's extension folder or file for it
};

// The text that tells the page which browser it is about: a guarded call of
// window.vwBrowser with the fields above, or with a null name when no
// supported browser is installed. Kept apart from the state push, whose
// fields stay as they are.
std::string browserScript(const std::optional<PageBrowser>& browser);

// helperBackground, siteRouted and engineNeedsRestart as the status record
// implies them; the caller fills in the port, helperRunning and the provider.
HelperSignals signalsFromStatus(const nlohmann::json& record);

// True when a GET "/providers" body lists at least one connected provider
// other than the built-in "direct", which the helper always lists as
// connected although it takes nothing abroad. The list must hold only
// objects; anything else reads as "none connected".
bool anyProviderConnected(const std::optional<std::string>& body);

// Whether sites chosen for the country `cc` (pinned to `provider` when it is
// given) may have a way out in a GET "/providers" body: a provider other
// than "direct" is connected, the pinned provider is listed, or a provider
// of that country is listed (checked or not: a site that uses a new
// provider is what gets it checked).
bool providerServes(const std::optional<std::string>& body, const std::string& cc,
                    const std::optional<std::string>& provider);

// The text that tells the page what it needs beyond the nine state fields to
// guide the route step: the helper's providers (id, name, cc, kind,
// connected, state, lastError, hint; `null` when no helper answered) from a
// GET "/providers" body, and the "problems" of its status record (a site
// that is not routed says why there): a guarded call of window.vwProviders.
std::string providersScript(const std::optional<std::string>& providersBody,
                            const std::optional<nlohmann::json>& statusRecord);

}  // namespace vw
