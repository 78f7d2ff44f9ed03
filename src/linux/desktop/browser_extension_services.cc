/*
 * Reports on and drives the application's browser extension for Chromium, Chrome and Firefox on
 * Linux. Installed and enabled state come from each browser profile's JSON files through
 * fileRecord, which caches each parsed result per path by modification time under cacheMutex_.
 * Whether the extension runs now is judged from relay child processes of the browser, and page or
 * settings requests reach one of those relays by signal. The asynchronous calls post their work on
 * executor_'s default queue and answer through the completion; describeBrowser gathers everything
 * into a BrowserInfo.
 */
#include "linux/desktop/browser_extension_services.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "linux/files/atomic_file.h"
#include "linux/files/linux_file_system.h"
#include "linux/files/read_file.h"

namespace vw {
namespace {

// Whether process `pid` has `signal` blocked: the relay blocks SIGUSR1 and
// SIGUSR2 first thing and takes them on a thread of its own. Before that (or
// in a relay too old for it), the signal would end it.
bool takesSignal(int pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    // SigBlk is a hexadecimal mask in which bit signal-1 stands for that signal number; a missing
    // status file or line gives false.
    const unsigned long long blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (blocked >> (signal - 1)) & 1u;
  }
  return false;
}

using ProfileRecord = BrowserExtensionServices::ProfileRecord;

// Chromium keeps an extension's entry under extensions.settings.ID, in
// Preferences or (for some installs) Secure Preferences. It is switched off
// while it has reasons to be: "disable_reasons" (a list, or a bit mask in
// older versions) or, older still, "state" 0.
ProfileRecord chromiumProfileRecord(const nlohmann::json& prefs) {
  const auto extensions = prefs.find("extensions");
  if (extensions == prefs.end() || !extensions->is_object()) return {};
  const auto settings = extensions->find("settings");
  if (settings == extensions->end() || !settings->is_object()) return {};
  const auto entry = settings->find(BrowserExtensionServices::kChromiumExtensionId);
  if (entry == settings->end()) return {};
  bool off = false;
  if (entry->is_object()) {
    const auto reasons = entry->find("disable_reasons");
    if (reasons != entry->end())
      off = (reasons->is_array() && !reasons->empty()) ||
            (reasons->is_number_integer() && reasons->get<long long>() != 0);
    const auto state = entry->find("state");
    if (state != entry->end() && state->is_number_integer() && state->get<long long>() == 0) off = true;
  }
  return {true, !off};
}

// Firefox lists its add-ons in extensions.json; "active" says whether one
// runs when Firefox starts.
ProfileRecord firefoxProfileRecord(const nlohmann::json& db) {
  const auto addons = db.find("addons");
  if (addons == db.end() || !addons->is_array()) return {};
  for (const auto& addon : *addons)
    if (addon.is_object() && addon.value("id", nlohmann::json()) == BrowserExtensionServices::kFirefoxAddonId)
      return {true, addon.value("active", nlohmann::json()) == true};
  return {};
}

std::vector<std::string> subfolders(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Every entry but "." and ".." is returned, plain files too; fileRecord's stat later ignores
    // paths that are not regular files.
    if (name != "." && name != "..") out.push_back(dir + "/" + name);
  }
  ::closedir(d);
  return out;
}

}  // namespace

BrowserExtensionServices::BrowserExtensionServices(Executor& executor, BrowserWorkspace& browser,
                                                   XdgEnvironment profiles, std::string relayProgram)
    : executor_(executor),
      browser_(browser),
      profiles_(std::move(profiles)),
      relayProgram_(std::move(relayProgram)) {}

ProfileRecord BrowserExtensionServices::fileRecord(const std::string& path,
                                                   ProfileRecord (*read)(const nlohmann::json&)) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Nanosecond stamp: 1.5 s gives 1500000000. A cache hit needs the same path and stamp; size is
  // not compared.
  const std::int64_t stamp = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(cacheMutex_);
    auto it = cache_.find(path);
    if (it != cache_.end() && it->second.first == stamp) return it->second.second;
  }
  // The lock is released while reading and parsing, so two threads may parse one file at once;
  // each stores a record for the same stamp.
  const auto text = readWholeFile(path);
  // Missing or invalid JSON gives a discarded value and so an empty record, which is cached too,
  // so a broken file is not parsed again until its modification time changes.
  const auto json = nlohmann::json::parse(text.value_or(""), nullptr, /*allow_exceptions=*/false);
  const ProfileRecord record = !json.is_discarded() && json.is_object() ? read(json) : ProfileRecord{};
  std::lock_guard lock(cacheMutex_);
  cache_[path] = {stamp, record};
  return record;
}

ProfileRecord BrowserExtensionServices::profileRecord() const {
  ProfileRecord out;
  const auto& browser = browser_.browser();
  if (!browser) return out;
  // Installed or on in any one profile makes it so overall.
  auto add = [&out](const ProfileRecord& profile) {
    out.installed = out.installed || profile.installed;
    out.on = out.on || profile.on;
  };
  if (browser->kind == BrowserKind::Firefox) {
    // Both folders are scanned, and each subfolder of either is treated as a profile.
    for (const std::string& root :
         {profiles_.home + "/.mozilla/firefox", profiles_.configHome + "/mozilla/firefox"})
      for (const auto& profile : subfolders(root))
        add(fileRecord(profile + "/extensions.json", firefoxProfileRecord));
    return out;
  }
  const std::string root =
      profiles_.configHome + (browser->kind == BrowserKind::Chrome ? "/google-chrome" : "/chromium");
  for (const auto& profile : subfolders(root)) {
    // Either file may carry the entry; switched off in one is off.
    ProfileRecord here;
    bool off = false;
    for (const char* file : {"/Preferences", "/Secure Preferences"}) {
      const ProfileRecord record = fileRecord(profile + file, chromiumProfileRecord);
      here.installed = here.installed || record.installed;
      off = off || (record.installed && !record.on);
    }
    // Example: installed and on in Preferences but listed with disable reasons in Secure
    // Preferences gives installed true and on false.
    here.on = here.installed && !off;
    add(here);
  }
  return out;
}

bool BrowserExtensionServices::extensionLive() const {
  const BrowserProcesses* processes = browser_.processes();
  // Live means at least one child process of the browser carries the relay program's name.
  return processes && !processes->childrenNamed(relayProgram_).empty();
}

bool BrowserExtensionServices::openThroughExtension(const std::string& url) const {
  const BrowserProcesses* processes = browser_.processes();
  if (!processes) return false;
  for (int relay : processes->childrenNamed(relayProgram_)) {
    // A relay that has not blocked SIGUSR2 is skipped, since the signal would end it.
    if (!takesSignal(relay, SIGUSR2)) continue;
    // One relay only: each one asked would open its own tab.
    std::error_code ec;
    const std::string dir = profiles_.home + "/.veldway/relay";
    // The pages asked for are the person's business: their folders only.
    LinuxFileSystem files;
    files.createPrivateDirectory(profiles_.home + "/.veldway");
    files.createPrivateDirectory(dir);
    // The file is named after the relay's process id, so each relay finds the request meant for
    // it.
    const std::string request = dir + "/" + std::to_string(relay) + ".open";
    // Whole or not at all: the relay may read it the moment it is there.
    if (replaceFileAtomically(request, url, 0600)) continue;
    // When the signal cannot be sent, the request file is removed so no relay acts on it later,
    // and the loop goes on.
    if (::kill(relay, SIGUSR2) == 0) return true;
    std::filesystem::remove(request, ec);
  }
  return false;
}

std::string BrowserExtensionServices::settingsPage(BrowserKind kind) {
  if (kind == BrowserKind::Firefox) return "about:addons";
  return std::string("chrome://extensions/?id=") + kChromiumExtensionId;
}

void BrowserExtensionServices::getExtensionState(const std::string& identifier,
                                                 std::function<void(std::optional<bool>)> completion) {
  executor_.post(Queue::Default, [this, identifier, completion = std::move(completion)] {
    // For any other identifier the completion gets false rather than no value.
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
  // Every relay that has blocked SIGUSR1 is signalled; kill is evaluated before asked, so it runs
  // even after an earlier success.
  for (int relay : processes->childrenNamed(relayProgram_))
    if (takesSignal(relay, SIGUSR1)) asked = ::kill(relay, SIGUSR1) == 0 || asked;
  if (asked) return std::nullopt;
  // With no relay reached, the page address is returned as text for the person to open by hand.
  return browser->name +
         " opens its extensions page only from its address bar: " + settingsPage(browser->kind);
}

void BrowserExtensionServices::showPreferencesForExtension(
    const std::string& identifier, std::function<void(std::optional<std::string>)> completion) {
  executor_.post(Queue::Default, [this, identifier, completion = std::move(completion)] {
    if (identifier != kExtensionIdentifier)
      return completion(std::string("No extension with that identifier."));
    // A result without text means the request went out; text is the error to show.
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
      {"extensionInstalled", extensionInstalled},
      {"extensionOn", extensionOn},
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
  // No process list means the browser counts as not running.
  info.running = browser.processes() && !browser.processes()->mainProcesses().empty();
  info.extensionEnabled = info.running && services.extensionLive();
  const auto profiles = services.profileRecord();
  // A live relay counts as installed even when no profile file lists the extension.
  info.extensionInstalled = info.extensionEnabled || profiles.installed;
  // While the browser runs, the live relay decides; otherwise the profile files do.
  info.extensionOn = info.running ? info.extensionEnabled : profiles.on;
  // Firefox installs from a package file inside the bundle's extension resources; the Chromium
  // browsers from an unpacked folder there.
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
