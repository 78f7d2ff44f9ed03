/*
 * Builds the applications menu entry for the bundle and installs it with the bundle's icon. text
 * writes the entry: its Exec line is quoted through xdg::execArgument, and a check-for-updates
 * action runs the same executable with one extra argument, which asksToCheckForUpdates recognises
 * at the next launch. install checks the bundle path first, then copies the icon and writes the
 * entry, each through writeIfChanged, which leaves a file with identical content untouched.
 */
#include "app/desktop_entry.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "linux/files/atomic_file.h"
#include "linux/files/desktop_file.h"
#include "linux/files/read_file.h"

namespace vw {
namespace {

// Writes `data` at `path` unless it is there already.
bool writeIfChanged(const std::string& path, const std::string& data, Log& log) {
  // readWholeFile returns an optional, so a missing file never equals `data` and falls through to
  // the write.
  if (readWholeFile(path) == data) return true;
  std::error_code ec;
  // Errors here are ignored; if the folder could not be made, replaceFileAtomically fails and that
  // failure is logged.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (auto error = replaceFileAtomically(path, data)) {
    log.line("Veldway: could not write " + path + ": " + *error);
    return false;
  }
  return true;
}

}  // namespace

bool DesktopEntry::asksToCheckForUpdates(int argc, char** argv) {
  // Starts at 1 to skip the program name. Only an exact match counts, so "--check-for-updates=1"
  // does not.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == kCheckForUpdatesArgument) return true;
  return false;
}

std::string DesktopEntry::execArgument(const std::string& argument) { return xdg::execArgument(argument); }

std::string DesktopEntry::text(const std::string& bundlePath) {
  // One quoted executable serves both Exec lines; the action's line appends the argument after a
  // space.
  const std::string executable = execArgument(bundlePath + "/Contents/MacOS/Veldway");
  return std::string("[Desktop Entry]\n") +
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Veldway\n"
         "GenericName=Site routing\n"
         "Comment=Set up Veldway and bring back its window\n"
         "Exec=" +
         executable +
         "\n"
         "Icon=" +
         kIconName +
         "\n"
         "Terminal=false\n"
         "Categories=Network;\n"
         "StartupWMClass=Veldway\n"
         "Actions=" +
         kCheckForUpdatesAction +
         ";\n"
         "\n"
         "[Desktop Action " +
         kCheckForUpdatesAction +
         "]\n"
         "Name=Check for Updates\u2026\n"
         "Exec=" +
         executable + " " + kCheckForUpdatesArgument + "\n";
}

std::string DesktopEntry::dataHome(const std::string& home) { return xdg::dataHome(home); }

std::string DesktopEntry::entryPath(const std::string& dataHome) {
  return dataHome + "/applications/" + kFileName;
}

std::string DesktopEntry::iconPath(const std::string& dataHome) {
  return dataHome + "/icons/hicolor/scalable/apps/" + kIconName + ".svg";
}

bool DesktopEntry::install(const std::string& dataHome, const std::string& bundlePath, Log& log) {
  // One line per key: a path with a line break or another control character
  // cannot be written into an entry.
  if (!xdg::fitsOnOneLine(bundlePath)) {
    log.line("Veldway: no applications menu entry for a bundle path with control characters");
    return false;
  }
  // A missing or unwritable icon does not stop the entry from being written; it only makes the
  // result false.
  bool ok = true;
  const std::string bundleIcon = bundlePath + "/" + kBundleIcon;
  if (auto icon = readWholeFile(bundleIcon)) {
    ok = writeIfChanged(iconPath(dataHome), *icon, log);
  } else {
    log.line("Veldway: the bundle has no icon at " + bundleIcon);
    ok = false;
  }
  // The write comes before `&& ok`, so it always runs, even when the icon step already failed.
  return writeIfChanged(entryPath(dataHome), text(bundlePath), log) && ok;
}

}  // namespace vw
