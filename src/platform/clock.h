#pragma once

#include "platform/time.h"

namespace vw {

// Both clocks the product reads: monotonic time for waits and wall time as
// seconds since 1970 for what it stores or compares with stored values.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual double secondsSince1970() const = 0;
};

}  // namespace vw
