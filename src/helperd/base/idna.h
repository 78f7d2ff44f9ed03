#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vw::helperd {

// The ASCII form of a host name as DNS and browsers carry it: a name with
// non-ASCII letters ("bücher.example") becomes its IDNA2008 form
// ("xn--bcher-kva.example"), mapped as UTS #46 does for look-ups (case folded,
// NFC, no transitional mapping: "faß" stays distinct from "fass"). A name
// that is ASCII already is returned as it is. Nothing when the name is not
// valid UTF-8 or not a valid internationalised name.
std::optional<std::string> asciiHostName(std::string_view name);

// True when `text` has a byte outside ASCII.
bool hasNonAscii(std::string_view text);

}  // namespace vw::helperd
