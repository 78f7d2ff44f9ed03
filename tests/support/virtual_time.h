#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/clock.h"
#include "platform/executor.h"

namespace vw::test {

// A deterministic executor and clock for unit tests, after Chromium's
// TaskEnvironment with mock time: nothing runs until the test drives it, every
// queue runs on the test's thread, tasks run in deadline order with ties in
// posting order, and time only moves when the test moves it.
//
// Thread-safe to post into (so code that hops threads still works), but the
// driving calls must come from one thread.
class VirtualTime : public Executor, public Clock {
 public:
  VirtualTime();
  ~VirtualTime() override;

  // Executor:
  void post(Queue queue, Task task) override;
  void postAfter(Queue queue, Duration delay, Task task) override;
  TimerPtr scheduleRepeating(Queue queue, Duration interval, Task tick) override;
  SemaphorePtr createSemaphore() override;
  bool onMainThread() const override;

  // Clock:
  MonoTime now() const override;
  double secondsSince1970() const override;

  // Runs every task due now (including tasks they post for now) until none
  // is left; time does not move.
  void runUntilIdle();
  // Runs every task due within `delta`, in deadline order, moving the clock
  // to each task's deadline, then leaves the clock at now + delta.
  void fastForwardBy(Duration delta);
  // Runs tasks, moving time as needed, until nothing is pending or `limit`
  // of virtual time has passed. Returns false when the limit was hit.
  bool fastForwardUntilNoTasksRemain(Duration limit = std::chrono::hours(1));
  // Moves the clock without running anything.
  void advanceClock(Duration delta);

  size_t pendingTaskCount() const;
  // Repeating timers that have not been invalidated.
  size_t liveTimerCount() const;
  // Virtual time elapsed since construction, in seconds.
  double elapsedSeconds() const;
  // The queue of the task that is running now (Main when none is).
  Queue currentQueue() const;

  // Wall time at construction (seconds since 1970).
  void setWallStart(double secondsSince1970) { wallStart_ = secondsSince1970; }

 private:
  struct Key {
    MonoTime due;
    uint64_t seq;
    bool operator<(const Key& o) const { return std::tie(due, seq) < std::tie(o.due, o.seq); }
  };
  struct Entry {
    Queue queue;
    Task task;
  };
  friend class VirtualTimer;
  friend class VirtualSemaphore;

  bool runNextDueBy(MonoTime limit);
  void repost(uint64_t timerId, Queue queue, Duration interval);

  mutable std::mutex mutex_;
  std::map<Key, Entry> tasks_;
  std::map<uint64_t, Task> timerTicks_;  // live repeating timers by id
  uint64_t nextSeq_ = 0;
  uint64_t nextTimerId_ = 1;
  MonoTime start_;
  MonoTime now_;
  double wallStart_ = 1'800'000'000.0;
  Queue current_ = Queue::Main;
  std::thread::id driver_;
};

}  // namespace vw::test
