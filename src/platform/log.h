#pragma once

#include <string_view>

namespace vw {

// The unified log: one line per event, written verbatim (never used as a
// format string, so "%" stays "%").
class Log {
 public:
  virtual ~Log() = default;
  virtual void line(std::string_view text) = 0;
};

}  // namespace vw
