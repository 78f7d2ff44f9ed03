#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vw {

// The process ids in pgrep's output, in order: lines split at line feeds,
// empty lines dropped, each line trimmed of spaces and tabs (and the other
// non-breaking blanks), then read as a decimal signed 32-bit integer with an
// optional sign and nothing else. Lines that do not read, or overflow, are
// skipped. Output that is not valid UTF-8 yields no ids.
std::vector<int32_t> parsePidList(std::string_view output);

}  // namespace vw
