#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vw::helperd {

// What the helper accepts as a site's domain, country code and provider id.
// Each function returns the canonical form, or nothing when the input is not
// acceptable. They are the only gate between request bodies (or the state
// file) and the helper's state.

// A DNS host name: surrounding blanks removed, lower case, one trailing dot
// dropped; labels of letters, digits and inner hyphens, 1-63 characters each,
// 253 in all. "Example.COM." becomes "example.com". An internationalised
// name is taken in its ASCII form: "Bücher.example" becomes
// "xn--bcher-kva.example".
std::optional<std::string> normalizeDomain(std::string_view text);

// A two-letter country code, as ISO 3166-1 alpha-2: " DE\n" becomes "de".
std::optional<std::string> normalizeCountryCode(std::string_view text);

// A provider id: lower case letters, digits, '.', '_' and '-', 1-64
// characters, starting with a letter or digit. Upper case is folded.
std::optional<std::string> normalizeProviderId(std::string_view text);

// ASCII white space and line breaks, as trimmed from user-typed values.
std::string_view trimBlanks(std::string_view text);

}  // namespace vw::helperd
