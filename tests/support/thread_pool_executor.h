#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/executor.h"

namespace vw::test {

// A real multi-threaded executor for tests that need true concurrency (so the
// thread sanitizer sees real interleavings): one thread for the main queue and
// a pool for the global queues. Time runs compressed: every delay, semaphore
// wait and clock reading is scaled by `timeScale` real seconds per product
// second, so a half-minute recovery takes a few tens of milliseconds.
//
// shutdown() (or destruction) stops the threads after the tasks that are
// running; pending tasks are dropped and later posts are ignored.
class ThreadPoolExecutor : public Executor, public Clock {
 public:
  explicit ThreadPoolExecutor(int poolThreads = 4, double timeScale = 0.001);
  ~ThreadPoolExecutor() override;

  // Idempotent; call it before destroying what the tasks refer to.
  void shutdown();

  // Executor:
  void post(Queue queue, Task task) override;
  void postAfter(Queue queue, Duration delay, Task task) override;
  TimerPtr scheduleRepeating(Queue queue, Duration interval, Task tick) override;
  SemaphorePtr createSemaphore() override;
  bool onMainThread() const override;

  // Clock (product time, compressed):
  MonoTime now() const override;
  double secondsSince1970() const override;

  // Real time a product duration takes here.
  std::chrono::steady_clock::duration scaled(Duration d) const;

 private:
  struct Key {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    bool operator<(const Key& o) const { return std::tie(due, seq) < std::tie(o.due, o.seq); }
  };
  struct Lane {
    std::map<Key, Task> tasks;
    std::condition_variable wake;
  };
  void run(Lane& lane);

  const double timeScale_;
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  uint64_t nextSeq_ = 0;
  Lane main_, pool_;
  std::thread::id mainThread_;
  std::vector<std::thread> threads_;
};

}  // namespace vw::test
