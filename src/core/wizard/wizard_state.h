#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

// helperBackground, siteRouted and engineNeedsRestart as the status record
// implies them; the caller fills in the port, helperRunning and the provider.
HelperSignals signalsFromStatus(const nlohmann::json& record);

// True when a GET "/providers" body lists at least one connected provider.
// The list must hold only objects; anything else reads as "none connected".
bool anyProviderConnected(const std::optional<std::string>& body);

}  // namespace vw
