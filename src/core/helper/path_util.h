#pragma once

#include <string>

namespace vw {

// `base` joined with the relative `component`, with exactly one "/" between
// them however `base` ends.
inline std::string joinPath(const std::string& base, const std::string& component) {
  std::string out = base;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  return out + component;
}

// Everything before the last "/" ("/" for a top-level entry).
inline std::string parentPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

inline bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace vw
