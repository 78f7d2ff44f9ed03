/*
 * Decides what the per-user service manager loads at login and keeps the desktop's autostart entry
 * in step with it. jobsToLoad() collects the property lists in ~/Library/LaunchAgents, then the
 * registry's enabled login items. update() asks jobsToLoad() whether anything is left, then either
 * deletes the entry or writes the fixed entry text that runs the launchd executable with --login.
 * update() holds the registry's lock throughout, so it cannot interleave with a registration
 * change.
 */
#include "linux/servicemanagement/login_start.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "linux/files/atomic_file.h"
#include "linux/files/desktop_file.h"
#include "linux/files/read_file.h"
#include "linux/servicemanagement/login_item_registry.h"

namespace vw {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::vector<LoginStart::Job> LoginStart::jobsToLoad(const std::string& home) {
  std::vector<Job> agents;
  std::error_code ec;
  // With the error_code overload, a missing or unreadable directory sets `ec` and the loop runs
  // zero times, so a user without LaunchAgents still gets the login items.
  for (const auto& entry : fs::directory_iterator(home + "/Library/LaunchAgents", ec)) {
    // The extension is tested first. A directory or other non-regular entry that happens to end in
    // .plist is skipped.
    if (entry.path().extension() == ".plist" && entry.is_regular_file(ec))
      agents.push_back({entry.path().string(), {}});
  }
  // LaunchAgents are sorted by their full path, and login items are sorted by plistName below. The
  // result is therefore stable from one login to the next.
  std::sort(agents.begin(), agents.end(),
            [](const Job& a, const Job& b) { return a.plistPath < b.plistPath; });

  std::vector<LoginItemRecord> items = LoginItemRegistry(home).all();
  std::sort(items.begin(), items.end(),
            [](const LoginItemRecord& a, const LoginItemRecord& b) { return a.plistName < b.plistName; });
  for (const auto& item : items) {
    // One that waits for approval stays off until the person allows it.
    if (item.state == LoginItemRecord::State::Enabled) agents.push_back({item.plistPath, item.bundlePath});
  }
  return agents;
}

std::string LoginStart::entryPath(const std::string& home) {
  return xdg::configHome(home) + "/autostart/" + kEntryName;
}

std::string LoginStart::entryText(const std::string& launchdPath) {
  return std::string("[Desktop Entry]\n") +
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Veldway background services\n"
         "Comment=Starts Veldway's helper when you log in\n"
         "Exec=" +
         xdg::execArgument(launchdPath) +
         " --login\n"
         "Icon=dev.quillfern.Veldway\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool LoginStart::update(const std::string& home, const std::string& launchdPath, std::string* error) {
  // Serialised with every change to the registrations, so the entry always
  // follows the last of them.
  LoginItemRegistry registry(home);
  auto guard = registry.lock();
  const std::string path = entryPath(home);
  std::error_code ec;
  // With nothing to start, the entry goes away. fs::remove returns false without setting `ec` when
  // the file is already absent, so a missing entry also counts as success.
  if (jobsToLoad(home).empty()) {
    if (fs::remove(path, ec) || !ec) return true;
    *error = "could not remove " + path + ": " + ec.message();
    return false;
  }
  // The path is spliced into the Exec line, and a newline in it would end that line early.
  if (!xdg::fitsOnOneLine(launchdPath)) {
    *error = "cannot start " + launchdPath + " at login: its path has control characters";
    return false;
  }
  const std::string text = entryText(launchdPath);
  // When the file already holds exactly this text, nothing is written.
  if (readWholeFile(path) == text) return true;
  // On a fresh account the autostart folder may not exist yet.
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (auto failed = replaceFileAtomically(path, text)) {
    *error = "could not write " + path + ": " + *failed;
    return false;
  }
  return true;
}

}  // namespace vw
