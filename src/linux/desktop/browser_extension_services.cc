#include "linux/desktop/browser_extension_services.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace vw {
namespace {

// Whether process `pid` has SIGUSR1 blocked: the relay blocks it first thing
// and takes it on a thread of its own. Before that, the signal would end it.
bool takesSettingsSignal(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const unsigned long long blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (blocked >> (SIGUSR1 - 1)) & 1u;
  }
  return false;
}

}  // namespace

BrowserExtensionServices::BrowserExtensionServices(Executor& executor, BrowserWorkspace& browser,
                                                   std::string relayProgram)
    : executor_(executor), browser_(browser), relayProgram_(std::move(relayProgram)) {}

bool BrowserExtensionServices::extensionLive() const {
  const BrowserProcesses* processes = browser_.processes();
  return processes && !processes->childrenNamed(relayProgram_).empty();
}

std::string BrowserExtensionServices::settingsPage(BrowserKind kind) {
  if (kind == BrowserKind::Firefox) return "about:addons";
  return std::string("chrome://extensions/?id=") + kChromiumExtensionId;
}

void BrowserExtensionServices::getExtensionState(const std::string& identifier,
                                                 std::function<void(std::optional<bool>)> completion) {
  executor_.post(Queue::Default, [this, identifier, completion = std::move(completion)] {
    completion(identifier == kExtensionIdentifier && extensionLive());
  });
}

std::optional<std::string> BrowserExtensionServices::showPreferences() {
  const auto& browser = browser_.browser();
  if (!browser) return std::string(BrowserWorkspace::kNoBrowserError);
  if (browser->kind == BrowserKind::Firefox) return browser_.launch(settingsPage(browser->kind));
  // Chromium drops chrome:// pages given on its command line, so the
  // extension opens its own entry there, asked through its relay.
  const BrowserProcesses* processes = browser_.processes();
  bool asked = false;
  for (int relay : processes->childrenNamed(relayProgram_))
    if (takesSettingsSignal(relay)) asked = ::kill(relay, SIGUSR1) == 0 || asked;
  if (asked) return std::nullopt;
  return browser->name +
         " opens its extensions page only from its address bar: " + settingsPage(browser->kind);
}

void BrowserExtensionServices::showPreferencesForExtension(
    const std::string& identifier, std::function<void(std::optional<std::string>)> completion) {
  executor_.post(Queue::Default, [this, identifier, completion = std::move(completion)] {
    if (identifier != kExtensionIdentifier)
      return completion(std::string("No extension with that identifier."));
    completion(showPreferences());
  });
}

nlohmann::json BrowserInfo::toJson() const {
  return {
      {"found", found},
      {"kind", kind},
      {"name", name},
      {"desktopId", desktopId},
      {"iconPath", iconPath ? nlohmann::json(*iconPath) : nlohmann::json()},
      {"isDefault", isDefault},
      {"running", running},
      {"extensionEnabled", extensionEnabled},
      {"installSource", installSource},
      {"installSourceIsFolder", installSourceIsFolder},
      {"settingsPage", settingsPage},
      {"extensionId", extensionId},
  };
}

BrowserInfo describeBrowser(const BrowserExtensionServices& services, const BrowserWorkspace& browser,
                            const std::string& bundlePath) {
  BrowserInfo info;
  const auto& located = browser.browser();
  if (!located) return info;
  info.found = true;
  info.kind = located->kind == BrowserKind::Chromium ? "chromium"
              : located->kind == BrowserKind::Chrome ? "chrome"
                                                     : "firefox";
  info.name = located->name;
  info.desktopId = located->desktopId;
  info.iconPath = located->iconPath;
  info.isDefault = located->isDefault;
  info.running = browser.processes() && !browser.processes()->mainProcesses().empty();
  info.extensionEnabled = info.running && services.extensionLive();
  const std::string resources = bundlePath + "/Contents/PlugIns/Veldway Extension.appex/Contents/Resources";
  const bool firefox = located->kind == BrowserKind::Firefox;
  info.installSource = resources + (firefox ? "/Veldway.xpi" : "/chromium-extension");
  info.installSourceIsFolder = !firefox;
  info.settingsPage = BrowserExtensionServices::settingsPage(located->kind);
  info.extensionId =
      firefox ? BrowserExtensionServices::kFirefoxAddonId : BrowserExtensionServices::kChromiumExtensionId;
  return info;
}

}  // namespace vw
