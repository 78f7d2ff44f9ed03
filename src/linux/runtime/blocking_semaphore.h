#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/executor.h"

namespace vw {

// A counting semaphore whose waits really block the calling thread, bounded
// by a deadline on steady_clock.
class BlockingSemaphore final : public Semaphore {
 public:
  // Semaphore:
  void signal() override;
  bool waitFor(Duration timeout) override;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

}  // namespace vw
