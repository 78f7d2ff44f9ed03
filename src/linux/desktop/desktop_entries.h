#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vw {

// Where the desktop keeps its records for this user, from the XDG base
// directory variables (with their standard defaults). A test points every
// look-up at folders of its own by building one by hand.
struct XdgEnvironment {
  std::string home;                     // $HOME
  std::string configHome;               // $XDG_CONFIG_HOME or ~/.config
  std::vector<std::string> configDirs;  // $XDG_CONFIG_DIRS or /etc/xdg
  std::string dataHome;                 // $XDG_DATA_HOME or ~/.local/share
  std::vector<std::string> dataDirs;    // $XDG_DATA_DIRS or /usr/local/share:/usr/share
  std::vector<std::string> desktops;    // $XDG_CURRENT_DESKTOP, lower case
  std::vector<std::string> path;        // $PATH

  static XdgEnvironment fromProcess();
};

// The "[Desktop Entry]" group of an application's .desktop file.
struct ApplicationEntry {
  std::string id;    // "chromium.desktop"
  std::string file;  // where it was found
  std::string name;  // Name= (unlocalised)
  std::string icon;  // Icon=: a theme name or an absolute path
  std::string tryExec;
  // Exec= split into arguments, escapes undone and field codes (%u, %U, ...)
  // removed; a leading `env VAR=...` is dropped.
  std::vector<std::string> exec;
  bool hidden = false;  // Hidden=true: the entry counts as deleted
};

// Desktop entries and the defaults the person chose, read the way the
// desktop's own tools (xdg-mime, xdg-settings) read them.
class DesktopRecords {
 public:
  explicit DesktopRecords(XdgEnvironment env) : env_(std::move(env)) {}

  // The entry with that id, first match through the data folders (the
  // user's own first). Absent when none, or when the first one is hidden.
  std::optional<ApplicationEntry> entry(const std::string& desktopId) const;
  // The desktop ids the mimeapps.list files name as default for `mimeType`,
  // in the order they take precedence.
  std::vector<std::string> defaultsFor(const std::string& mimeType) const;
  // An absolute, executable path for `program` (a path, or a name looked up
  // in PATH); absent when there is none.
  std::optional<std::string> resolveProgram(const std::string& program) const;
  // An icon file for an Icon= value: an absolute path as is, else the
  // largest bitmap (or a scalable one) in the hicolor theme, else pixmaps.
  std::optional<std::string> iconFile(const std::string& icon) const;

  const XdgEnvironment& environment() const { return env_; }

  static std::optional<ApplicationEntry> parse(const std::string& text);
  static std::vector<std::string> splitExec(const std::string& value);

 private:
  XdgEnvironment env_;
};

}  // namespace vw
