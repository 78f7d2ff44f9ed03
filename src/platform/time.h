#pragma once

#include <chrono>

namespace vw {

// Monotonic time for waits, delays and deadlines. Tests drive it virtually, so
// nothing in the core reads std::chrono clocks directly.
using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

// Seconds as a double, for places where a stored format or a platform value
// demands it (user defaults, throttles that compare wall-clock seconds).
inline Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}
inline double toSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace vw
