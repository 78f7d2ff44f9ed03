#include "linux/files/desktop_file.h"

#include <cstdlib>
#include <string_view>

namespace vw::xdg {
namespace {

std::string fromEnv(const char* name, const std::string& fallback) {
  // XDG base-directory variables holding a relative path are to be ignored.
  if (const char* env = std::getenv(name); env && *env == '/') return env;
  return fallback;
}

}  // namespace

std::string execArgument(const std::string& argument) {
  // An argument with a reserved character is quoted whole, and inside the
  // quotes ", `, $ and \ take a backslash; a literal % is written %% either
  // way. The Exec value is itself a string value, whose escapes come on top:
  // every backslash is written twice.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
  std::string arg;
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    if (c == '%') arg += '%';
    arg += c;
  }
  if (quote) arg = '"' + arg + '"';
  std::string value;
  for (char c : arg) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string dataHome(const std::string& home) { return fromEnv("XDG_DATA_HOME", home + "/.local/share"); }

std::string configHome(const std::string& home) { return fromEnv("XDG_CONFIG_HOME", home + "/.config"); }

bool fitsOnOneLine(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace vw::xdg
