/*
 * UTF-8 aware trimming, ASCII lowercasing and a strict http(s) URL check. The trim walks the text
 * one code point at a time through decodeAt and tests each with isWhitespaceOrNewline. isValidURL
 * checks the scheme prefix, then every byte against urlChar, then the authority part.
 */
#include "core/wizard/text_rules.h"

#include <cstdint>

namespace vw {
namespace {

// Decodes the UTF-8 sequence starting at `i`; sets `len`. Malformed bytes
// decode as themselves (never white space) with length 1.
uint32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  // The lead byte gives the continuation count and the mask keeps its payload bits. For example,
  // C3 A9 has one extra byte: 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  const size_t extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  // A sequence cut short by the end of the text gets the same length-1 fallback as a stray
  // continuation byte.
  if (extra == 0 || i + extra >= s.size()) return 0xFFFD;
  uint32_t cp = b0 & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  len = extra + 1;
  return cp;
}

bool isWhitespaceOrNewline(uint32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  switch (cp) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool urlChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) {
  // Find the first code point that is not white space.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    if (!isWhitespaceOrNewline(decodeAt(text, begin, len))) break;
    begin += len;
  }
  // Walk forward remembering where the last non-white code point ends.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    size_t len = 0;
    const uint32_t cp = decodeAt(text, i, len);
    i += len;
    // Trailing white space never moves end. Text that is all white space leaves begin at size, so
    // the result is empty.
    if (!isWhitespaceOrNewline(cp)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isValidURL(std::string_view url) {
  size_t hostStart;
  // rfind from position 0 tests only the prefix, so a scheme later in the string does not count.
  if (url.rfind("https://", 0) == 0) {
    hostStart = 8;
  } else if (url.rfind("http://", 0) == 0) {
    hostStart = 7;
  } else {
    return false;
  }
  // Every byte is checked, so a space or any non-ASCII byte rejects the URL.
  for (char c : url) {
    if (!urlChar(c)) return false;
  }
  const size_t hostEnd = url.find_first_of("/?#", hostStart);
  const std::string_view authority =
      url.substr(hostStart, hostEnd == std::string_view::npos ? url.npos : hostEnd - hostStart);
  return !authority.empty() && authority.front() != ':' && authority.front() != '@';
}

}  // namespace vw
