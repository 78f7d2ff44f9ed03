#include "linux/desktop/browser_locator.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace vw {
namespace {

struct KnownBrowser {
  BrowserKind kind;
  std::vector<std::string> desktopIds;  // in the order they are tried
  std::vector<std::string> programs;    // launcher and binary names
  // Where the packagings put the binary that their launcher scripts exec
  // (Debian, Fedora, the vendor's package, snap, flatpak inside its sandbox).
  std::vector<std::string> installFolders;
};

// Chromium first, then Google Chrome, then Firefox: the order in which an
// installed browser is taken when the default is none of them.
const std::array<KnownBrowser, 3>& knownBrowsers() {
  static const std::array<KnownBrowser, 3> known{{
      {BrowserKind::Chromium,
       {"chromium.desktop", "chromium-browser.desktop", "org.chromium.Chromium.desktop"},
       {"chromium", "chromium-browser"},
       {"/usr/lib/chromium", "/usr/lib/chromium-browser", "/usr/lib64/chromium-browser",
        "/snap/chromium/current/usr/lib/chromium-browser", "/app/chromium"}},
      {BrowserKind::Chrome,
       {"google-chrome.desktop", "google-chrome-stable.desktop", "com.google.Chrome.desktop"},
       {"google-chrome", "google-chrome-stable", "chrome"},
       {"/opt/google/chrome", "/app/extra"}},
      {BrowserKind::Firefox,
       {"firefox.desktop", "firefox-esr.desktop", "org.mozilla.firefox.desktop"},
       {"firefox", "firefox-esr", "firefox-bin"},
       {"/usr/lib/firefox-esr", "/usr/lib/firefox", "/usr/lib64/firefox", "/opt/firefox",
        "/snap/firefox/current/usr/lib/firefox", "/app/lib/firefox"}},
  }};
  return known;
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const KnownBrowser& known(BrowserKind kind) {
  for (const auto& k : knownBrowsers())
    if (k.kind == kind) return k;
  return knownBrowsers()[0];
}

// The entry made usable: its program resolved, its kind known.
std::optional<LocatedBrowser> usable(const DesktopRecords& records, const ApplicationEntry& entry,
                                     bool isDefault) {
  auto kind = browserKindOf(entry);
  if (!kind || entry.exec.empty()) return std::nullopt;
  if (!entry.tryExec.empty() && !records.resolveProgram(entry.tryExec)) return std::nullopt;
  auto program = records.resolveProgram(entry.exec[0]);
  if (!program) return std::nullopt;
  LocatedBrowser browser;
  browser.kind = *kind;
  browser.name = displayName(*kind);
  browser.desktopId = entry.id;
  browser.command = entry.exec;
  browser.command[0] = *program;
  browser.icon = entry.icon;
  browser.iconPath = records.iconFile(entry.icon);
  browser.isDefault = isDefault;
  return browser;
}

// The generic launchers (a sandbox, a shell) that an entry may start the
// browser through: neither their name nor their folder is the browser's.
bool isLauncher(const std::string& name) {
  static const std::array<const char*, 9> kLaunchers{"flatpak", "snap", "env",      "sh",  "bash",
                                                     "dash",    "sudo", "firejail", "exec"};
  for (const char* launcher : kLaunchers)
    if (name == launcher) return true;
  return false;
}

}  // namespace

const char* displayName(BrowserKind kind) {
  switch (kind) {
    case BrowserKind::Chromium:
      return "Chromium";
    case BrowserKind::Chrome:
      return "Google Chrome";
    case BrowserKind::Firefox:
      return "Firefox";
  }
  return "";
}

std::optional<BrowserKind> browserKindOf(const ApplicationEntry& entry) {
  for (const auto& k : knownBrowsers())
    if (std::find(k.desktopIds.begin(), k.desktopIds.end(), entry.id) != k.desktopIds.end()) return k.kind;
  // An entry of another name (one a person or a tool made) that starts one
  // of them.
  if (entry.exec.empty()) return std::nullopt;
  const std::string program = baseName(entry.exec[0]);
  for (const auto& k : knownBrowsers())
    if (std::find(k.programs.begin(), k.programs.end(), program) != k.programs.end()) return k.kind;
  return std::nullopt;
}

std::vector<std::string> LocatedBrowser::programNames() const {
  std::vector<std::string> names = known(kind).programs;
  if (kind == BrowserKind::Chromium) names.push_back("chrome");  // the binary of some packagings
  // The program the entry starts, unless it is a generic launcher: that
  // name would take in unrelated processes.
  auto add = [&](const std::string& name) {
    if (!isLauncher(name)) names.push_back(name);
  };
  if (!command.empty()) {
    add(baseName(command[0]));
    if (char* real = ::realpath(command[0].c_str(), nullptr)) {
      add(baseName(real));
      std::free(real);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> LocatedBrowser::installFolders() const {
  namespace fs = std::filesystem;
  std::vector<std::string> folders;
  auto add = [&](const fs::path& folder) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(folder, ec);
    folders.push_back((ec ? folder : real).string());
  };
  if (!command.empty() && !isLauncher(baseName(command[0]))) {
    std::error_code ec;
    const fs::path program = fs::canonical(command[0], ec);
    if (!ec && !isLauncher(program.filename().string())) add(program.parent_path());
  }
  for (const auto& folder : known(kind).installFolders) add(folder);
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

std::optional<LocatedBrowser> locateBrowser(const DesktopRecords& records) {
  // The first default that is installed decides; when it is some other
  // browser, one of ours that is installed is taken instead.
  auto installedDefault = [&]() -> std::optional<ApplicationEntry> {
    for (const char* scheme : {"x-scheme-handler/https", "x-scheme-handler/http"})
      for (const auto& id : records.defaultsFor(scheme))
        if (auto entry = records.entry(id)) return entry;
    return std::nullopt;
  };
  if (auto entry = installedDefault())
    if (auto browser = usable(records, *entry, /*isDefault=*/true)) return browser;
  for (const auto& k : knownBrowsers()) {
    for (const auto& id : k.desktopIds) {
      auto entry = records.entry(id);
      if (!entry) continue;
      if (auto browser = usable(records, *entry, /*isDefault=*/false)) return browser;
    }
  }
  return std::nullopt;
}

}  // namespace vw
