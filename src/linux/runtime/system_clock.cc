/*
 * Reads steady_clock for monotonic time and converts system_clock's time since the epoch to
 * fractional seconds.
 */
#include "linux/runtime/system_clock.h"

#include <chrono>

namespace vw {

MonoTime SystemClock::now() const { return std::chrono::steady_clock::now(); }

double SystemClock::secondsSince1970() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vw
