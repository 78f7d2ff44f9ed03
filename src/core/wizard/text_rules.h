#pragma once

#include <string>
#include <string_view>

namespace vw {

// Small text rules of the wizard's requests, kept apart so they can be
// checked on their own.

// `text` without leading and trailing white space and line breaks: the ASCII
// ones, NEL, and the Unicode space separators (NBSP, the U+2000 family,
// U+2028/2029, ...). Inner characters are kept. `text` is UTF-8.
std::string trimWhitespaceAndNewlines(std::string_view text);

// A-Z mapped to a-z; every other byte is kept as it is.
std::string asciiLowercase(std::string_view text);

// Whether `url` is an absolute http(s) URL with a host, made only of the
// characters a URL may carry unescaped. Text typed into the page (a site
// name with a space, say) must not turn into something the system opens.
bool isValidURL(std::string_view url);

}  // namespace vw
