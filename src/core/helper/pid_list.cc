/*
 * Turns pgrep output into process ids. parsePidList rejects the whole text unless isValidUtf8
 * accepts it, then splits it at line feeds, trims each line with trimBlanks and reads it with
 * parseInt32, keeping only the lines that read in full. The helpers keep no state; kBlanks is only
 * read.
 */
#include "core/helper/pid_list.h"

#include <array>
#include <limits>

namespace vw {
namespace {

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text fails.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF do not decode.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Blanks that are not line breaks: space, tab, and the other Unicode space
// separators, UTF-8 encoded.
constexpr std::array<std::string_view, 18> kBlanks = {
    " ",
    "\t",
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

template <typename F>
bool anyBlank(F&& matches) {
  for (auto b : kBlanks)
    if (matches(b)) return true;
  return false;
}

std::string_view trimBlanks(std::string_view s) {
  // Each pass strips one matching blank, and the loop repeats until none matches, so a mixed run
  // such as tab, space, no-break space is removed entirely.
  for (bool again = true; again && !s.empty();) {
    again = anyBlank([&](std::string_view b) {
      if (!s.starts_with(b)) return false;
      s.remove_prefix(b.size());
      return true;
    });
  }
  for (bool again = true; again && !s.empty();) {
    again = anyBlank([&](std::string_view b) {
      if (!s.ends_with(b)) return false;
      s.remove_suffix(b.size());
      return true;
    });
  }
  return s;
}

bool parseInt32(std::string_view s, int32_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t value = 0;
  // The bound is on the magnitude: 2147483647 for positive and 2147483648 for negative, so
  // "-2147483648" reads. Checking after every digit keeps the int64 far from overflow.
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > limit) return false;
  }
  out = static_cast<int32_t>(negative ? -value : value);
  return true;
}

}  // namespace

std::vector<int32_t> parsePidList(std::string_view output) {
  std::vector<int32_t> pids;
  if (!isValidUtf8(output)) return pids;
  size_t start = 0;
  // The "<=" lets the text after the last line feed be read too. For "12\n", the pieces are "12"
  // and "", and the empty one is skipped. Then start becomes size + 1, which ends the loop.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view piece = output.substr(start, end - start);
    // A line of blanks alone passes this test but trims to empty, which parseInt32 rejects.
    if (!piece.empty()) {
      int32_t pid;
      if (parseInt32(trimBlanks(piece), pid)) pids.push_back(pid);
    }
    start = end + 1;
  }
  return pids;
}

}  // namespace vw
