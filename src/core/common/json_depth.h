#pragma once

#include <string_view>

namespace vw {

// Whether the arrays and objects in JSON `text` nest at most `limit` deep.
// A cheap scan before parsing, so hostile input cannot exhaust the stack of
// a recursive parser. Brackets inside strings do not count.
inline bool jsonDepthWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace vw
