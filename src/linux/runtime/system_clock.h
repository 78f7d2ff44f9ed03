#pragma once

#include "platform/clock.h"

namespace vw {

// The machine's clocks: steady_clock for waits, system_clock for wall time.
class SystemClock final : public Clock {
 public:
  // Clock:
  MonoTime now() const override;
  double secondsSince1970() const override;
};

}  // namespace vw
