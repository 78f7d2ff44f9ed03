#pragma once

#include <string>

namespace vw::xdg {

// Small pieces of the freedesktop.org desktop-entry and base-directory rules
// that more than one of our desktop entries needs.

// `argument` as one argument of an Exec line (quoted where needed).
std::string execArgument(const std::string& argument);

// $XDG_DATA_HOME when it is an absolute path, else `home`/.local/share.
std::string dataHome(const std::string& home);
// $XDG_CONFIG_HOME when it is an absolute path, else `home`/.config.
std::string configHome(const std::string& home);

// Whether `text` can be written into one line of a desktop entry.
bool fitsOnOneLine(const std::string& text);

}  // namespace vw::xdg
