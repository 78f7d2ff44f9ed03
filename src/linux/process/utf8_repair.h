#pragma once

#include <string>
#include <string_view>

namespace vw {

// `bytes` as valid UTF-8: every ill-formed sequence is replaced by U+FFFD,
// one replacement per maximal ill-formed subpart (the Unicode standard's
// recommended practice, which the platform's string decoding follows).
std::string repairUtf8(std::string_view bytes);

}  // namespace vw
