#include "linux/runtime/blocking_semaphore.h"

#include <chrono>

namespace vw {

void BlockingSemaphore::signal() {
  // Notify under the lock: a waiter that returns may destroy the semaphore
  // at once (it usually lives on the waiting caller's stack), so nothing of
  // it may be touched after the lock is released.
  std::lock_guard lock(mutex_);
  ++count_;
  cv_.notify_one();
}

bool BlockingSemaphore::waitFor(Duration timeout) {
  std::unique_lock lock(mutex_);
  auto available = [this] { return count_ > 0; };
  // A timeout too large to add to "now" means no deadline at all.
  const auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::steady_clock::time_point::max() - now) {
    cv_.wait(lock, available);
  } else if (!cv_.wait_until(lock, now + timeout, available)) {
    return false;
  }
  --count_;
  return true;
}

}  // namespace vw
