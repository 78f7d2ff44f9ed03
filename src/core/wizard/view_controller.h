#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/wizard/wizard_state.h"
#include "platform/platform.h"
#include "platform/ui.h"

namespace vw {

class VeldwayHelper;
class VeldwayRelocate;

// The setup wizard's controller: it owns the wizard window's behaviour (shape,
// floating level, the two-second refresh while on screen), pushes the
// helper's, the browser's and the extension's state into the page, and
// carries out the page's eleven requests.
//
// Guarantees:
//  - the view callbacks and the page's messages are taken on the main thread;
//    everything that touches the window or the web view runs there too;
//  - at most one refresh timer exists, and only while the view is on screen;
//  - the page's requests are fire and forget: none is answered, the next
//    state push shows what happened, and every failure is silent apart from
//    the log lines of the extension-settings chain.
//
// The composition root owns it, with the window and web view it is given,
// for the life of the application. Delayed main-queue steps check that the
// controller still exists; helper requests in flight do not, so stop the HTTP
// client and the executor before destroying it.
class ViewController {
 public:
  ViewController(Platform& platform, VeldwayHelper& helper, VeldwayRelocate& relocate, Window& window,
                 WebView& webView, Application& application);
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // --- Window and bridge (main thread) ---
  void viewDidLoad();
  void viewDidAppear();
  void viewWillDisappear();
  // The page finished loading.
  void webViewDidFinish();
  // A script message from the page; `bodyJson` is the posted value as JSON
  // text ("null" or empty when it has no JSON form).
  void didReceiveScriptMessage(const std::string& name, const std::string& bodyJson);

  // --- State push (any thread) ---
  void pushState();
  void helperSignals(std::function<void(HelperSignals)> completion);
  using StatusCompletion = std::function<void(std::optional<int> port, std::optional<nlohmann::json> record)>;
  // Sequential scan of ports[index...]: the first port whose status record
  // says it is the helper, or neither.
  void findStatus(std::vector<int> ports, size_t index, StatusCompletion completion);
  void fetchProviders(int port, std::function<void(bool connected)> completion);
  // The body of GET "/providers" on `port`; none when the request failed.
  void fetchProvidersBody(int port, std::function<void(std::optional<std::string> body)> completion);

  // --- Seeds and pending intent ---
  void pushPendingIntent(std::optional<std::string> intent, std::vector<std::string> domains);
  void routeSeeds(const nlohmann::json& body);

  // --- Engine restart: true when the helper accepted "/up" ---
  void restartEngine(std::function<void(bool)> completion);

  // --- Browser launch and extension settings (main thread) ---
  bool isSafariRunning();
  void ensureSafariRunning(std::function<void()> done);
  void showExtensionPreferences(bool retryAfterSafari);
  void openSafariAppSettingsViaAppleScript();
  void dropFloatForSafari();

  // --- Control-center hand-off and window handling ---
  // `newProviderFor`: a country code; the control center then opens at its
  // form for a new provider of that country.
  void openControlCenterInSafari(bool force,
                                 std::optional<std::string> newProviderFor = std::nullopt);  // main thread
  void nudgeOpenOptions(int retries);                                                        // any thread
  void closeWizardWindow();                                                                  // main thread

  // --- Read-outs for the composition root and tests ---
  bool hasPollTimer() const { return pollTimer_ != nullptr; }
  bool openedControlCenterOnce() const { return openedControlCenterOnce_; }
  double lastOpenControlCenterAt() const { return lastOpenControlCenterAt_; }
  std::optional<bool> lastKnownExtensionEnabled() const;
  // "https://" + the hand-off host from Info.plist + "/veldway-open".
  std::string handoffURL() const;

  // Script message names, in registration order.
  static const std::array<const char*, 11>& messageNames();

  static constexpr const char* kExtensionIdentifier = "dev.quillfern.veldway.Extension";
  static constexpr const char* kSafariBundleIdentifier = "com.apple.Safari";
  static constexpr const char* kSeedsKey = "veldway.wizard.seeds";
  static constexpr const char* kIntentKey = "veldway.wizard.intent";
  static constexpr const char* kSeedCcKey = "veldway.wizard.seedCc";
  static constexpr const char* kHandoffHostInfoKey = "VWHandoffHost";
  static constexpr const char* kDefaultHandoffHost = "veldway.quillfern.dev";
  static constexpr const char* kHandoffCompleteScript =
      "window.vwHandoffComplete && window.vwHandoffComplete()";
  // The UI-scripting fallback that opens the browser's settings window.
  static const std::string& settingsScript();

 private:
  void onSeedsChanged(const nlohmann::json& body);
  void onIntentChanged(const nlohmann::json& body);
  void sendUp(int port, std::function<void(bool)> completion);
  void sendOpenOptions(int port);
  void addSeedsAndStart(int port, std::vector<std::string> seeds, std::string cc,
                        std::optional<std::string> provider);
  void finishPush(bool extensionEnabled, bool safariRunning);
  // helperSignals, plus the page's providers call made from the same replies.
  void readHelper(std::function<void(HelperSignals, std::string providersText)> completion);
  void resendStoredIntent();
  void setLastKnownExtensionEnabled(bool enabled);
  // Main-queue steps that are skipped once the controller is gone.
  void onMain(std::function<void()> step);
  void onMainAfter(Duration delay, std::function<void()> step);
  void log(const std::string& text) const;

  Platform& platform_;
  VeldwayHelper& helper_;
  VeldwayRelocate& relocate_;
  Window& window_;
  WebView& webView_;
  Application& application_;

  // Main thread only.
  TimerPtr pollTimer_;
  bool pageLoaded_ = false;  // the page has finished loading once
  // The providers call last evaluated in this page load: the page hears it
  // again only when it changes.
  std::string lastProvidersScript_;
  bool openedControlCenterOnce_ = false;
  double lastOpenControlCenterAt_ = 0;

  // Written from an extension-state completion, read by any state push.
  mutable std::mutex extensionMutex_;
  std::optional<bool> lastKnownExtensionEnabled_;

  // Held weakly by the refresh timer and by queued main-queue steps.
  std::shared_ptr<ViewController*> alive_;
};

}  // namespace vw
