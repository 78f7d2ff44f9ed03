#pragma once

#include <optional>
#include <string>
#include <vector>

#include "linux/desktop/desktop_entries.h"

namespace vw {

// The web browsers the application works with: those our extension is built
// for.
enum class BrowserKind { Chromium, Chrome, Firefox };

// The person's browser, as the desktop records it.
struct LocatedBrowser {
  BrowserKind kind = BrowserKind::Chromium;
  std::string name;       // "Chromium", "Google Chrome" or "Firefox", for the person
  std::string desktopId;  // "chromium.desktop"; empty when given by hand
  // How the desktop starts it: the entry's Exec with the program as an
  // absolute path and the field codes removed. A URL goes after it.
  std::vector<std::string> command;
  std::string icon;                     // the entry's Icon= (a theme name or a path)
  std::optional<std::string> iconPath;  // an image file for it, when one is found
  bool isDefault = false;               // the person's default web browser

  // Base names of the browser's main program, which its processes show in
  // /proc/PID/exe (a launcher script execs the real binary).
  std::vector<std::string> programNames() const;
  // Folders the browser's main program runs from, with their symbolic links
  // resolved: the folder of the program the entry starts (unless that is a
  // generic launcher) and the install folders the packagings of this kind of
  // browser use. A process of the browser runs a program of programNames()
  // from one of them; the same name elsewhere (Google Chrome's or a test
  // tool's "chrome") is another program.
  std::vector<std::string> installFolders() const;
};

// Finds the browser to work with: the default web browser (the handler of
// https, then http, in mimeapps.list) when it is Chromium, Google Chrome or
// Firefox; otherwise the first of those three that has a desktop entry whose
// program is installed. Absent when there is none; the application then
// still runs, and says so where it needs the browser.
std::optional<LocatedBrowser> locateBrowser(const DesktopRecords& records);

// The kind a desktop entry starts, from its id or its program's name.
std::optional<BrowserKind> browserKindOf(const ApplicationEntry& entry);
const char* displayName(BrowserKind kind);

}  // namespace vw
