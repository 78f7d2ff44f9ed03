/*
 * Turns host names into their ASCII form for lookup. Pure-ASCII names pass through unchanged;
 * others go through libidn2 with NFC normalization and nontransitional processing.
 */
#include "helperd/base/idna.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

namespace vw::helperd {

bool hasNonAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

std::optional<std::string> asciiHostName(std::string_view name) {
  if (!hasNonAscii(name)) return std::string(name);
  const std::string input(name);  // libidn2 wants it NUL-terminated
  // An embedded NUL would end the C string early and convert only a prefix, so such names are
  // refused.
  if (input.find('\0') != std::string::npos) return std::nullopt;
  char* output = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                                reinterpret_cast<uint8_t**>(&output), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // Owned before rc is checked, so libidn2's buffer is freed on every path.
  const std::unique_ptr<char, decltype(&idn2_free)> owned(output, idn2_free);
  if (rc != IDN2_OK || !output) return std::nullopt;
  return std::string(output);
}

}  // namespace vw::helperd
