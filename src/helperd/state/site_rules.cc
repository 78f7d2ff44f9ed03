/*
 * Checks and canonicalises the domains, country codes and provider ids that reach the helper,
 * returning nothing for any input it will not take. normalizeDomain first trims blanks and turns a
 * name with non-ASCII characters into its ASCII form through asciiHostName, then walks the text
 * one character at a time, lower-casing it and counting the length of the current label to enforce
 * the DNS limits.
 */
#include "helperd/state/site_rules.h"

#include "helperd/base/idna.h"

namespace vw::helperd {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> normalizeDomain(std::string_view text) {
  text = trimBlanks(text);
  std::string ascii;
  if (hasNonAscii(text)) {
    auto converted = asciiHostName(text);
    if (!converted) return std::nullopt;
    ascii = std::move(*converted);
    text = ascii;
  }
  // Only one trailing dot is dropped, before the 253 limit is checked: "a." gives "a", while "a.."
  // becomes "a." and then fails on its empty last label.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  size_t labelLength = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = lower(text[i]);
    if (c == '.') {
      // A dot closes a label, so "a..b" and ".a" fail on the empty label and "a-.b" fails on its
      // trailing hyphen; out.back() is reached only when the label is non-empty.
      if (labelLength == 0 || out.back() == '-') return std::nullopt;
      labelLength = 0;
    } else if (isLowerAlnum(c)) {
      if (++labelLength > 63) return std::nullopt;
    } else if (c == '-') {
      if (labelLength == 0) return std::nullopt;  // no leading hyphen
      ++labelLength;
      if (labelLength > 63) return std::nullopt;
    } else {
      return std::nullopt;
    }
    out += c;
  }
  if (labelLength == 0 || out.back() == '-') return std::nullopt;  // empty or hyphen-ended last label
  return out;
}

std::optional<std::string> normalizeCountryCode(std::string_view text) {
  text = trimBlanks(text);
  // The size is counted in bytes before folding, so a non-ASCII letter gives more than two bytes
  // or falls outside 'a'..'z' and is refused.
  if (text.size() != 2) return std::nullopt;
  std::string out;
  for (char c : text) {
    const char l = lower(c);
    if (l < 'a' || l > 'z') return std::nullopt;
    out += l;
  }
  return out;
}

std::optional<std::string> normalizeProviderId(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const char l = lower(c);
    if (!(isLowerAlnum(l) || l == '.' || l == '_' || l == '-')) return std::nullopt;
    out += l;
  }
  // The text is not empty here, so front() is safe; "-a" and "_x" fail, while "a-" and "a_" pass.
  if (!isLowerAlnum(out.front())) return std::nullopt;
  return out;
}

}  // namespace vw::helperd
