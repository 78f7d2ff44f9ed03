#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vw {

// A UUID. Over the native-messaging channel it travels as its string form,
// so "is it a UUID" means "does it parse as one".
class Uuid {
 public:
  // The 36-character form 8-4-4-4-12 in hexadecimal digits of either case;
  // nothing for anything else (no braces, no missing dashes).
  static std::optional<Uuid> parse(std::string_view text);

  // The canonical string form: upper case, with dashes.
  std::string uuidString() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace vw
