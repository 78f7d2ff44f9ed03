#include "core/wizard/view_controller.h"

#include <atomic>
#include <utility>

#include "core/common/helper_requests.h"
#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "core/wizard/text_rules.h"

namespace vw {
namespace {

using nlohmann::json;

const json kEmptyObject = json::object();

// The refresh cadence while the wizard is on screen.
const Duration kPollInterval = seconds(2.0);

// Window shape at each appearance.
constexpr int kContentWidth = 480;
constexpr int kContentHeight = 720;
constexpr int kMinWidth = 420;
constexpr int kMinHeight = 520;

// Pauses of the browser and settings chains.
const Duration kAfterSafariLaunch = seconds(1.6);
const Duration kRefreshAfterPreferences = seconds(1.0);
const Duration kRetryPreferencesAfter = seconds(1.4);
const Duration kDeepLinkAfterScript = seconds(0.7);
const Duration kRefreshAfterDeepLink = seconds(0.8);

// Hand-off throttle (wall-clock seconds) and follow-ups.
constexpr double kForcedHandoffInterval = 1.2;
constexpr double kUnforcedHandoffInterval = 3.0;
const Duration kNudgeAfterHandoff = seconds(1.0);
const Duration kRefreshAfterHandoff = seconds(0.8);
constexpr double kNudgeSpacingSeconds = 0.8;
// Seconds since 1970 as a double carry about 0.2 us of rounding; a request
// exactly one interval after the last start must still pass.
constexpr double kThrottleSlack = 1e-6;

const json* field(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// The body's `key` as a list of strings; absent unless it is an array that
// holds strings only.
std::optional<std::vector<std::string>> stringList(const json& body, const char* key) {
  const json* v = field(body, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::string> stringValue(const json& body, const char* key) {
  const json* v = field(body, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

const std::array<const char*, 11>& ViewController::messageNames() {
  static const std::array<const char*, 11> names = {
      "openExtensionPrefs", "openLoginItems", "openSafari",  "openControlCenter",
      "refreshState",       "restartEngine",  "routeSeeds",  "seedsChanged",
      "intentChanged",      "setupComplete",  "closeWizard",
  };
  return names;
}

const std::string& ViewController::settingsScript() {
  // Two of the menu item names end in a real ellipsis (U+2026); the middle
  // one spells it with three full stops, as older systems did.
  static const std::string script =
      "tell application \"Safari\" to activate\n"
      "delay 0.5\n"
      "tell application \"System Events\"\n"
      "  tell process \"Safari\"\n"
      "    set frontmost to true\n"
      "    delay 0.2\n"
      "    keystroke \",\" using command down\n"
      "    delay 0.4\n"
      "    try\n"
      "      click menu item \"Settings\xE2\x80\xA6\" of menu \"Safari\" of menu bar 1\n"
      "    end try\n"
      "    try\n"
      "      click menu item \"Settings...\" of menu \"Safari\" of menu bar 1\n"
      "    end try\n"
      "    try\n"
      "      click menu item \"Preferences\xE2\x80\xA6\" of menu \"Safari\" of menu bar 1\n"
      "    end try\n"
      "  end tell\n"
      "end tell";
  return script;
}

ViewController::ViewController(Platform& platform, VeldwayHelper& helper, VeldwayRelocate& relocate,
                               Window& window, WebView& webView, Application& application)
    : platform_(platform),
      helper_(helper),
      relocate_(relocate),
      window_(window),
      webView_(webView),
      application_(application),
      alive_(std::make_shared<ViewController*>(this)) {}

ViewController::~ViewController() {
  if (pollTimer_) pollTimer_->invalidate();
}

void ViewController::log(const std::string& text) const {
  if (platform_.log) platform_.log->line(text);
}

void ViewController::onMain(std::function<void()> step) {
  platform_.executor->post(Queue::Main,
                           [weak = std::weak_ptr<ViewController*>(alive_), step = std::move(step)] {
                             if (weak.lock()) step();
                           });
}

void ViewController::onMainAfter(Duration delay, std::function<void()> step) {
  platform_.executor->postAfter(Queue::Main, delay,
                                [weak = std::weak_ptr<ViewController*>(alive_), step = std::move(step)] {
                                  if (weak.lock()) step();
                                });
}

// ---------------------------------------------------------------------------
// Window and bridge

void ViewController::viewDidLoad() {
  webView_.setNavigationFinishedHandler([this] { webViewDidFinish(); });
  for (const char* name : messageNames()) {
    webView_.addScriptMessageHandler(
        name, [this](const std::string& n, const std::string& body) { didReceiveScriptMessage(n, body); });
  }
  const std::string resources = platform_.bundle->resourcePath();
  webView_.loadFileURL(resources + "/Main.html", resources);
}

void ViewController::viewDidAppear() {
  window_.setResizable(true);
  window_.setContentSize(kContentWidth, kContentHeight);
  window_.setMinSize(kMinWidth, kMinHeight);
  window_.setLevel(kWindowLevelFloating);
  window_.setMoveToActiveSpace(true);
  window_.center();
  window_.makeKeyAndOrderFront();
  application_.activateIgnoringOtherApps();

  // Shown again after a while hidden (the hand-off hides the window): the
  // page has heard nothing since, so it gets the state now rather than a
  // full interval later. Before the page has loaded, its load pushes.
  if (pageLoaded_) pushState();
  if (!pollTimer_) {
    pollTimer_ = platform_.executor->scheduleRepeating(Queue::Main, kPollInterval,
                                                       [weak = std::weak_ptr<ViewController*>(alive_)] {
                                                         if (auto self = weak.lock()) (*self)->pushState();
                                                       });
  }
}

void ViewController::viewWillDisappear() {
  if (pollTimer_) pollTimer_->invalidate();
  pollTimer_.reset();
}

void ViewController::webViewDidFinish() {
  pageLoaded_ = true;
  lastProvidersScript_.clear();
  // The page keeps no store of its own: it learns the chosen sites from the
  // defaults, once per load, before its first state.
  webView_.evaluateJavaScript(
      storedIntentScript(platform_.defaults->stringArray(kSeedsKey), platform_.defaults->string(kIntentKey)));
  pushState();
}

void ViewController::didReceiveScriptMessage(const std::string& name, const std::string& bodyJson) {
  // A body that is not JSON at all is treated like one that is not an object.
  json body = json::parse(bodyJson, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) body = nullptr;

  if (name == "openExtensionPrefs") {
    dropFloatForSafari();
    showExtensionPreferences(/*retryAfterSafari=*/true);
  } else if (name == "openLoginItems") {
    if (platform_.serviceManagement) platform_.serviceManagement->openSystemSettingsLoginItems();
  } else if (name == "openSafari") {
    ensureSafariRunning([] {});
  } else if (name == "openControlCenter") {
    const json* force = field(body, "force");
    // Only a two-letter country code leads to the new-provider form.
    std::optional<std::string> newProvider;
    if (auto cc = stringValue(body, "newProvider")) {
      const std::string code = asciiLowercase(trimWhitespaceAndNewlines(*cc));
      const auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
      if (code.size() == 2 && letter(code[0]) && letter(code[1])) newProvider = code;
    }
    dropFloatForSafari();
    openControlCenterInSafari(force && force->is_boolean() ? force->get<bool>() : true, newProvider);
  } else if (name == "refreshState") {
    pushState();
  } else if (name == "restartEngine") {
    // A restart that changes no flag shows nothing new in the state, so the
    // page is told that it finished before the state that shows its outcome.
    restartEngine([this](bool accepted) {
      onMain([this, accepted] { webView_.evaluateJavaScript(restartFinishedScript(accepted)); });
      pushState();
    });
  } else if (name == "routeSeeds") {
    if (body.is_object()) routeSeeds(body);
  } else if (name == "seedsChanged") {
    onSeedsChanged(body);
  } else if (name == "intentChanged") {
    onIntentChanged(body);
  } else if (name == "setupComplete") {
    window_.setLevel(kWindowLevelNormal);
    window_.setMoveToActiveSpace(false);
  } else if (name == "closeWizard") {
    closeWizardWindow();
  }
}

// ---------------------------------------------------------------------------
// State push

std::optional<bool> ViewController::lastKnownExtensionEnabled() const {
  std::lock_guard lock(extensionMutex_);
  return lastKnownExtensionEnabled_;
}

void ViewController::setLastKnownExtensionEnabled(bool enabled) {
  std::lock_guard lock(extensionMutex_);
  lastKnownExtensionEnabled_ = enabled;
}

void ViewController::pushState() {
  if (!isSafariRunning()) {
    // Without the browser the extension cannot be asked; keep showing what it
    // said last, so the page does not flicker back to "off" when it quits.
    finishPush(lastKnownExtensionEnabled().value_or(false), /*safariRunning=*/false);
    return;
  }
  platform_.safari->getExtensionState(kExtensionIdentifier, [this](std::optional<bool> enabled) {
    const bool on = enabled.value_or(false);
    setLastKnownExtensionEnabled(on);
    finishPush(on, /*safariRunning=*/true);
  });
}

void ViewController::finishPush(bool extensionEnabled, bool safariRunning) {
  readHelper([this, extensionEnabled, safariRunning](HelperSignals signals, std::string providersText) {
    WizardState state;
    state.extensionEnabled = extensionEnabled;
    state.safariRunning = safariRunning;
    state.installStable = relocate_.isStableInstall(platform_.bundle->bundlePath());
    state.helper = signals;
    // The providers go first, so the state that follows is drawn with them.
    onMain([this, text = stateScript(state), providersText = std::move(providersText)] {
      if (providersText != lastProvidersScript_) {
        lastProvidersScript_ = providersText;
        webView_.evaluateJavaScript(providersText);
      }
      webView_.evaluateJavaScript(text);
    });
    if (signals.helperRunning) resendStoredIntent();
  });
}

void ViewController::resendStoredIntent() {
  std::optional<std::string> intent = platform_.defaults->string(kIntentKey);
  if (!intent) {
    auto seeds = platform_.defaults->stringArray(kSeedsKey);
    if (!seeds || seeds->empty()) return;
    intent = seeds->front();
  }
  // A stored empty intent means the page cleared it; it wins over the seeds.
  if (intent->empty()) return;
  pushPendingIntent(*intent, {*intent});
}

void ViewController::helperSignals(std::function<void(HelperSignals)> completion) {
  readHelper(
      [completion = std::move(completion)](HelperSignals signals, std::string) { completion(signals); });
}

void ViewController::readHelper(std::function<void(HelperSignals, std::string)> completion) {
  findStatus(helperPortList(), 0,
             [this, completion = std::move(completion)](std::optional<int> port, std::optional<json> record) {
               if (!port || !record) {
                 completion(HelperSignals{}, providersScript(std::nullopt, std::nullopt));
                 return;
               }
               HelperSignals signals = signalsFromStatus(*record);
               signals.helperRunning = true;
               signals.controlPort = *port;
               fetchProvidersBody(*port, [completion, signals, record = std::move(record)](
                                             std::optional<std::string> body) mutable {
                 signals.providerConnected = anyProviderConnected(body);
                 completion(signals, providersScript(body, record));
               });
             });
}

void ViewController::findStatus(std::vector<int> ports, size_t index, StatusCompletion completion) {
  if (index >= ports.size()) {
    completion(std::nullopt, std::nullopt);
    return;
  }
  const int port = ports[index];
  platform_.http->send(helperGet(port, "/status", kWizardTimeout),
                       [this, ports = std::move(ports), index, port,
                        completion = std::move(completion)](HttpResponse reply) mutable {
                         if (auto record = parseHelperStatus(reply.body)) {
                           completion(port, std::move(record));
                           return;
                         }
                         findStatus(std::move(ports), index + 1, std::move(completion));
                       });
}

void ViewController::fetchProviders(int port, std::function<void(bool)> completion) {
  fetchProvidersBody(port, [completion = std::move(completion)](std::optional<std::string> body) {
    completion(anyProviderConnected(body));
  });
}

void ViewController::fetchProvidersBody(int port,
                                        std::function<void(std::optional<std::string>)> completion) {
  platform_.http->send(
      helperGet(port, "/providers", kWizardTimeout),
      [completion = std::move(completion)](HttpResponse reply) { completion(std::move(reply.body)); });
}

// ---------------------------------------------------------------------------
// Seeds and pending intent

void ViewController::onSeedsChanged(const json& body) {
  auto seeds = stringList(body, "seeds");
  if (!seeds) return;
  platform_.defaults->set(kSeedsKey, *seeds);
  platform_.defaults->remove(kSeedCcKey);
  std::optional<std::string> first;
  if (!seeds->empty()) first = seeds->front();
  pushPendingIntent(first, *seeds);
}

void ViewController::onIntentChanged(const json& body) {
  if (!body.is_object()) return;
  const std::string intent = stringValue(body, "intent").value_or("");
  platform_.defaults->set(kIntentKey, intent);
  if (intent.empty()) {
    platform_.defaults->remove(kSeedsKey);
    pushPendingIntent(std::nullopt, {});
  } else {
    platform_.defaults->set(kSeedsKey, json::array({intent}));
    pushPendingIntent(intent, {intent});
  }
}

void ViewController::pushPendingIntent(std::optional<std::string> intent, std::vector<std::string> domains) {
  findStatus(helperPortList(), 0,
             [this, intent = std::move(intent), domains = std::move(domains)](std::optional<int> port,
                                                                              std::optional<json>) {
               if (!port) return;
               json body = {{"seeds", domains}, {"intent", intent.value_or("")}};
               platform_.http->send(helperPost(*port, "/pending-seeds", body, kWizardTimeout),
                                    [](HttpResponse) {});
             });
}

void ViewController::routeSeeds(const json& body) {
  std::vector<std::string> seeds = stringList(body, "seeds").value_or(std::vector<std::string>{});
  auto rawCc = stringValue(body, "cc");
  if (!rawCc) return;
  const std::string cc = asciiLowercase(trimWhitespaceAndNewlines(*rawCc));
  if (seeds.empty() || cc.empty()) return;
  std::optional<std::string> provider;
  if (auto p = stringValue(body, "provider")) provider = asciiLowercase(*p);

  findStatus(
      helperPortList(), 0,
      [this, seeds = std::move(seeds), cc, provider](std::optional<int> port, std::optional<json>) mutable {
        if (!port) return;
        fetchProvidersBody(*port, [this, port = *port, seeds = std::move(seeds), cc,
                                   provider](std::optional<std::string> body) {
          // Adding sites without a way out would only hold them back.
          if (!providerServes(body, cc, provider)) return;
          addSeedsAndStart(port, seeds, cc, provider);
        });
      });
}

void ViewController::addSeedsAndStart(int port, std::vector<std::string> seeds, std::string cc,
                                      std::optional<std::string> provider) {
  // Every "/add" goes out at once; the last reply to arrive, whatever it is,
  // starts the engine.
  auto remaining = std::make_shared<std::atomic<size_t>>(seeds.size());
  const std::string firstSeed = seeds.front();
  auto afterAll = [this, port, firstSeed] {
    platform_.executor->post(Queue::Default, [this, port, firstSeed] {
      sendUp(port, [this, firstSeed](bool) {
        pushPendingIntent(std::nullopt, {});
        const std::string url = "https://" + firstSeed + "/";
        if (isValidURL(url)) onMain([this, url] { platform_.workspace->openURL(url); });
        onMain([this] { pushState(); });
      });
    });
  };
  for (const auto& seed : seeds) {
    json body = {{"domain", seed}, {"cc", cc}};
    if (provider && !provider->empty()) body["provider"] = *provider;
    platform_.http->send(helperPost(port, "/add", body, kWizardTimeout), [remaining, afterAll](HttpResponse) {
      if (remaining->fetch_sub(1) == 1) afterAll();
    });
  }
}

// ---------------------------------------------------------------------------
// Engine restart

void ViewController::sendUp(int port, std::function<void(bool)> completion) {
  platform_.http->send(
      helperPost(port, "/up", kEmptyObject, kWizardTimeout),
      [completion = std::move(completion)](HttpResponse reply) { completion(reply.statusCode == 200); });
}

void ViewController::restartEngine(std::function<void(bool)> completion) {
  findStatus(helperPortList(), 0,
             [this, completion = std::move(completion)](std::optional<int> port,
                                                        std::optional<json> record) mutable {
               const bool launchAgent = record ? boolField(*record, "launchAgent", false) : false;
               if (port) {
                 // The agent, or any helper while the app runs from a temporary place,
                 // is restarted as it is; a session copy in a stable install is first
                 // handed over to launchd by the recovery.
                 if (launchAgent || !relocate_.isStableInstall(platform_.bundle->bundlePath())) {
                   sendUp(*port, std::move(completion));
                   return;
                 }
               }
               helper_.ensureRunning(
                   /*openLoginItemsIfNeeded=*/true, /*retrySessionRetire=*/true,
                   [this, completion = std::move(completion)](bool recovered) mutable {
                     if (!recovered) {
                       completion(false);
                       return;
                     }
                     findStatus(helperPortList(), 0,
                                [this, completion = std::move(completion)](std::optional<int> port,
                                                                           std::optional<json>) mutable {
                                  if (!port) {
                                    completion(false);
                                    return;
                                  }
                                  sendUp(*port, std::move(completion));
                                });
                   });
             });
}

// ---------------------------------------------------------------------------
// Browser launch and extension settings

bool ViewController::isSafariRunning() {
  for (const auto& app : platform_.workspace->runningApplications()) {
    if (app.bundleIdentifier && *app.bundleIdentifier == kSafariBundleIdentifier) return true;
  }
  return false;
}

void ViewController::ensureSafariRunning(std::function<void()> done) {
  if (isSafariRunning()) {
    onMain(std::move(done));
    return;
  }
  platform_.workspace->openApplication(platform_.paths.safariApp, /*activates=*/true,
                                       [this, done = std::move(done)](std::optional<std::string>) {
                                         // Launch errors are not looked at: the
                                         // caller goes on and finds out itself.
                                         onMainAfter(kAfterSafariLaunch, done);
                                       });
}

void ViewController::showExtensionPreferences(bool retryAfterSafari) {
  dropFloatForSafari();
  platform_.safari->showPreferencesForExtension(
      kExtensionIdentifier, [this, retryAfterSafari](std::optional<std::string> error) {
        onMain([this, retryAfterSafari, error] {
          if (!error) {
            onMainAfter(kRefreshAfterPreferences, [this] { pushState(); });
            return;
          }
          log("Veldway: showPreferencesForExtension failed: " + *error);
          if (retryAfterSafari) {
            ensureSafariRunning([this] {
              onMainAfter(kRetryPreferencesAfter,
                          [this] { showExtensionPreferences(/*retryAfterSafari=*/false); });
            });
          } else {
            openSafariAppSettingsViaAppleScript();
          }
        });
      });
}

void ViewController::openSafariAppSettingsViaAppleScript() {
  ensureSafariRunning([this] {
    if (platform_.appleScript) {
      if (auto script = platform_.appleScript->compile(settingsScript())) {
        if (auto error = script->execute()) log("Veldway: AppleScript Safari Settings failed: " + *error);
      }
    }
    onMainAfter(kDeepLinkAfterScript, [this] {
      platform_.safari->showPreferencesForExtension(
          kExtensionIdentifier, [this](std::optional<std::string> error) {
            if (error) log("Veldway: deep-link after Settings open failed: " + *error);
            onMainAfter(kRefreshAfterDeepLink, [this] { pushState(); });
          });
    });
  });
}

void ViewController::dropFloatForSafari() {
  onMain([this] { window_.setLevel(kWindowLevelNormal); });
}

// ---------------------------------------------------------------------------
// Control-center hand-off and window handling

std::string ViewController::handoffURL() const {
  std::string host = kDefaultHandoffHost;
  if (platform_.bundle) {
    auto v = platform_.bundle->infoValue(kHandoffHostInfoKey);
    if (v && v->is_string() && !v->get<std::string>().empty()) host = v->get<std::string>();
  }
  return "https://" + host + "/veldway-open";
}

void ViewController::openControlCenterInSafari(bool force, std::optional<std::string> newProviderFor) {
  const double now = platform_.clock->secondsSince1970();
  // Forced and unforced hand-offs share one timestamp, so each holds the
  // other back for its own interval.
  if (force) {
    if (now - lastOpenControlCenterAt_ < kForcedHandoffInterval - kThrottleSlack) return;
    lastOpenControlCenterAt_ = now;
  } else {
    if (openedControlCenterOnce_) return;
    if (now - lastOpenControlCenterAt_ < kUnforcedHandoffInterval - kThrottleSlack) return;
    lastOpenControlCenterAt_ = now;
    openedControlCenterOnce_ = true;
  }

  ensureSafariRunning([this, force, newProviderFor] {
    platform_.safari->getExtensionState(kExtensionIdentifier, [this, force,
                                                               newProviderFor](std::optional<bool> enabled) {
      const bool on = enabled.value_or(false);
      onMain([this, force, on, newProviderFor] {
        if (on) {
          // The extension turns the hand-off page into its control center;
          // the query names the form to open there.
          const std::string url = handoffURL() + (newProviderFor ? "?new-provider=" + *newProviderFor : "");
          if (isValidURL(url)) platform_.workspace->openURL(url);
          // The nudge opens the control center as it is; asked for a form, the
          // page with the fragment is the one to show.
          if (!newProviderFor)
            platform_.executor->postAfter(Queue::Default, kNudgeAfterHandoff,
                                          [this] { nudgeOpenOptions(1); });
          onMainAfter(kRefreshAfterHandoff, [this] { pushState(); });
          return;
        }
        // Still off: send the user to the settings pane instead, and let a
        // later unforced request try again once the interval has passed.
        if (!force) openedControlCenterOnce_ = false;
        showExtensionPreferences(/*retryAfterSafari=*/true);
      });
    });
  });
}

void ViewController::sendOpenOptions(int port) {
  platform_.http->send(helperPost(port, "/ui/open-options", kEmptyObject, kWizardTimeout),
                       [](HttpResponse) {});
}

void ViewController::nudgeOpenOptions(int retries) {
  findStatus(helperPortList(), 0, [this, retries](std::optional<int> port, std::optional<json>) {
    if (!port) return;
    sendOpenOptions(*port);
    for (int i = 1; i < retries; ++i) {
      platform_.executor->postAfter(Queue::Default, seconds(i * kNudgeSpacingSeconds),
                                    [this, p = *port] { sendOpenOptions(p); });
    }
  });
}

void ViewController::closeWizardWindow() {
  onMain([this] {
    window_.setLevel(kWindowLevelNormal);
    webView_.evaluateJavaScript(kHandoffCompleteScript);
    window_.orderOut();
  });
}

}  // namespace vw
