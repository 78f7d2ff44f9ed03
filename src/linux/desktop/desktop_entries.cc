/*
 * Reads the desktop's freedesktop-style records: base directories from the environment,
 * application entries, mimeapps.list defaults, programs on PATH, and icons in the hicolor theme or
 * pixmaps. XdgEnvironment::fromProcess builds the folder lists once, and DesktopRecords searches
 * them in that order, with the user's folder ahead of the system ones, so earlier matches win.
 * groupOf cuts file text into key/value pairs of one group, unescapeValue undoes value escapes,
 * and splitExec turns an Exec line into an argument list. Lookups that find nothing return absent
 * or an empty list and never throw.
 */
#include "linux/desktop/desktop_entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "linux/files/read_file.h"

namespace vw {
namespace {

// Drops empty items, so "a::b:" gives {"a","b"}. A null pointer (an unset variable) gives an empty
// list, which callers take as the cue to use defaults.
std::vector<std::string> splitList(const char* value, char separator) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string item;
  std::istringstream in(value);
  while (std::getline(in, item, separator))
    if (!item.empty()) out.push_back(item);
  return out;
}

// Carriage returns are stripped too, so files with CRLF line ends parse like LF ones. An all-blank
// string gives "".
std::string trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const auto end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

// stat follows symbolic links, so a link to a regular file counts as a file.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isExecutable(const std::string& path) { return isFile(path) && ::access(path.c_str(), X_OK) == 0; }

// The string-level escapes of a desktop entry value.
std::string unescapeValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash as the last character has nothing to escape and is kept as is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      // An unknown escape keeps both characters, so "a\qb" stays "a\qb". Quote escapes inside Exec
      // are left for splitExec to handle.
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

// Key/value pairs of one group of an ini-style file, localised keys
// ("Name[de]") left out.
std::vector<std::pair<std::string, std::string>> groupOf(const std::string& text, const std::string& group) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      // Any header ends the current group, so keys from a later group never leak in. A repeated
      // header of the wanted group turns collecting back on.
      inside = line == "[" + group + "]";
      continue;
    }
    if (!inside) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    // Localised keys are skipped, so "Name[de]=…" never replaces Name.
    if (key.find('[') != std::string::npos) continue;
    // Repeated keys are all kept in file order. parse then lets the last one win.
    out.emplace_back(key, trim(line.substr(eq + 1)));
  }
  return out;
}

}  // namespace

// An unset HOME gives "", so configHome falls back to "/.config" and dataHome to "/.local/share".
XdgEnvironment XdgEnvironment::fromProcess() {
  XdgEnvironment env;
  const char* homeVar = std::getenv("HOME");
  const std::string home = homeVar ? homeVar : "";
  env.home = home;
  // Relative values are invalid by the base directory rules and ignored.
  auto absolute = [](const char* v) {
    return v && v[0] == '/' ? std::optional<std::string>(v) : std::nullopt;
  };
  env.configHome = absolute(std::getenv("XDG_CONFIG_HOME")).value_or(home + "/.config");
  env.dataHome = absolute(std::getenv("XDG_DATA_HOME")).value_or(home + "/.local/share");
  env.configDirs = splitList(std::getenv("XDG_CONFIG_DIRS"), ':');
  // A variable set to "" or ":" counts as unset, because splitList drops empty items.
  if (env.configDirs.empty()) env.configDirs = {"/etc/xdg"};
  env.dataDirs = splitList(std::getenv("XDG_DATA_DIRS"), ':');
  if (env.dataDirs.empty()) env.dataDirs = {"/usr/local/share", "/usr/share"};
  for (auto& d : splitList(std::getenv("XDG_CURRENT_DESKTOP"), ':')) {
    // Lower-cased so that "GNOME:Unity" gives {"gnome","unity"}, which matches the
    // "gnome-mimeapps.list" names that defaultsFor builds.
    std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return std::tolower(c); });
    env.desktops.push_back(d);
  }
  env.path = splitList(std::getenv("PATH"), ':');
  if (env.path.empty()) env.path = {"/usr/local/bin", "/usr/bin", "/bin"};
  return env;
}

// Unescapes first, then splits on blanks outside double quotes. Inside quotes, a backslash takes
// the next character literally, and the quote marks themselves are dropped. `any` marks that an
// argument has started, so `""` yields one empty argument while runs of blanks yield none. For
// example, `app "a b" %u` gives {"app","a b"}.
std::vector<std::string> DesktopRecords::splitExec(const std::string& value) {
  const std::string text = unescapeValue(value);
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) {
        current += text[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ' || c == '\t') {
      if (any) args.push_back(current);
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) args.push_back(current);

  // Field codes stand for what the launcher passes (files, URLs, the icon);
  // the browser gets its URL from us, so they go.
  std::vector<std::string> out;
  for (auto& arg : args) {
    // Only an argument that is exactly a field code is removed. A code inside a longer argument,
    // such as "--x=%u", stays as it is.
    if (arg.size() == 2 && arg[0] == '%' && std::string("fFuUdDnNickvm").find(arg[1]) != std::string::npos)
      continue;
    std::string plain;
    for (size_t i = 0; i < arg.size(); ++i) {
      // "%%" becomes one "%", so "100%%" gives "100%".
      if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
      plain += arg[i];
    }
    out.push_back(plain);
  }
  // "env A=B program ..." is a common way to set a variable for a browser.
  if (!out.empty() && (out[0] == "env" || out[0] == "/usr/bin/env")) {
    size_t skip = 1;
    while (skip < out.size() && out[skip].find('=') != std::string::npos && out[skip][0] != '-') ++skip;
    out.erase(out.begin(), out.begin() + static_cast<long>(skip));
  }
  return out;
}

// Absent only when the Desktop Entry group has no key lines. Only the exact value "true" hides an
// entry, so "Hidden=True" leaves it visible. For a repeated key, the last one wins.
std::optional<ApplicationEntry> DesktopRecords::parse(const std::string& text) {
  const auto group = groupOf(text, "Desktop Entry");
  if (group.empty()) return std::nullopt;
  ApplicationEntry entry;
  for (const auto& [key, value] : group) {
    if (key == "Name")
      entry.name = unescapeValue(value);
    else if (key == "Icon")
      entry.icon = unescapeValue(value);
    else if (key == "TryExec")
      entry.tryExec = unescapeValue(value);
    else if (key == "Exec")
      entry.exec = splitExec(value);
    else if (key == "Hidden")
      entry.hidden = value == "true";
  }
  return entry;
}

std::optional<ApplicationEntry> DesktopRecords::entry(const std::string& desktopId) const {
  // An id containing '/' is refused, so only files lying directly in an applications folder are
  // read.
  if (desktopId.empty() || desktopId.find('/') != std::string::npos) return std::nullopt;
  std::vector<std::string> roots{env_.dataHome};
  roots.insert(roots.end(), env_.dataDirs.begin(), env_.dataDirs.end());
  for (const auto& root : roots) {
    const std::string file = root + "/applications/" + desktopId;
    auto text = readWholeFile(file);
    if (!text) continue;
    // A readable file with no entry group also ends the search as absent; later folders are not
    // tried.
    auto parsed = parse(*text);
    // The first file found decides, even when it hides the entry: that is how
    // a person removes a system entry for themselves.
    if (!parsed || parsed->hidden) return std::nullopt;
    parsed->id = desktopId;
    parsed->file = file;
    return parsed;
  }
  return std::nullopt;
}

// Files are listed in precedence order. Each folder contributes its desktop-specific files, in
// XDG_CURRENT_DESKTOP order, before its plain mimeapps.list. With desktops {"gnome"}, the list
// starts "~/.config/gnome-mimeapps.list", then "~/.config/mimeapps.list", and defaults.list files
// come last.
std::vector<std::string> DesktopRecords::defaultsFor(const std::string& mimeType) const {
  std::vector<std::string> files;
  auto add = [&](const std::string& dir) {
    for (const auto& d : env_.desktops) files.push_back(dir + "/" + d + "-mimeapps.list");
    files.push_back(dir + "/mimeapps.list");
  };
  add(env_.configHome);
  for (const auto& d : env_.configDirs) add(d);
  add(env_.dataHome + "/applications");
  for (const auto& d : env_.dataDirs) add(d + "/applications");
  // The older name some distributions still ship.
  for (const auto& d : env_.dataDirs) files.push_back(d + "/applications/defaults.list");

  std::vector<std::string> ids;
  for (const auto& file : files) {
    auto text = readWholeFile(file);
    if (!text) continue;
    for (const auto& [key, value] : groupOf(*text, "Default Applications")) {
      if (key != mimeType) continue;
      // Ids are trimmed, empty ones are dropped, and a repeat keeps its first position. So an id
      // the user's file names stays ahead of the same id repeated by a system file.
      for (auto& id : splitList(value.c_str(), ';'))
        if (std::find(ids.begin(), ids.end(), trim(id)) == ids.end()) ids.push_back(trim(id));
    }
  }
  return ids;
}

std::optional<std::string> DesktopRecords::resolveProgram(const std::string& program) const {
  if (program.empty()) return std::nullopt;
  // A name containing a slash must be absolute. "bin/x" is refused rather than resolved against
  // the working directory.
  if (program.find('/') != std::string::npos) {
    if (program[0] != '/' || !isExecutable(program)) return std::nullopt;
    return program;
  }
  for (const auto& dir : env_.path) {
    const std::string candidate = dir + "/" + program;
    // Relative PATH entries are skipped. Indexing dir[0] is valid because splitList never yields
    // empty strings.
    if (dir[0] == '/' && isExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> DesktopRecords::iconFile(const std::string& icon) const {
  if (icon.empty()) return std::nullopt;
  // An absolute Icon= value is accepted only if it names an existing file. Any other value
  // containing '/' is refused.
  if (icon[0] == '/') return isFile(icon) ? std::optional<std::string>(icon) : std::nullopt;
  if (icon.find('/') != std::string::npos) return std::nullopt;
  std::vector<std::string> roots{env_.dataHome + "/icons"};
  for (const auto& d : env_.dataDirs) roots.push_back(d + "/icons");
  // Big enough for the page at any scale, small enough to load at once.
  static const char* const kSizes[] = {"128x128", "256x256", "512x512", "96x96",
                                       "64x64",   "48x48",   "scalable"};
  // Size is the outer loop, so a 128x128 icon in a system folder beats a 256x256 one in the user's
  // folder. ".png" is tried before ".svg" at each place.
  for (const char* size : kSizes) {
    for (const auto& root : roots) {
      for (const char* ext : {".png", ".svg"}) {
        const std::string file = root + "/hicolor/" + size + "/apps/" + icon + ext;
        if (isFile(file)) return file;
      }
    }
  }
  // Pixmaps are searched only under the data dirs, not dataHome, and only here is ".xpm" accepted.
  for (const auto& d : env_.dataDirs)
    for (const char* ext : {".png", ".svg", ".xpm"})
      if (isFile(d + "/pixmaps/" + icon + ext)) return d + "/pixmaps/" + icon + ext;
  return std::nullopt;
}

}  // namespace vw
