#pragma once

#include <functional>
#include <memory>

#include "platform/time.h"

namespace vw {

using Task = std::function<void()>;

// The queues the product uses. Main is the UI thread (the GLib main loop on
// Linux); the others are concurrent background queues.
enum class Queue {
  Main,
  UserInitiated,  // global queue, quality of service user-initiated
  Default,        // global queue, default quality of service
};

// A counting semaphore whose wait is bounded by a deadline on the executor's
// clock, so a test in virtual time never sleeps.
class Semaphore {
 public:
  virtual ~Semaphore() = default;
  virtual void signal() = 0;
  // True when signalled, false when `timeout` passed first.
  virtual bool waitFor(Duration timeout) = 0;
};
using SemaphorePtr = std::unique_ptr<Semaphore>;

// A repeating timer. Destroying the handle or calling invalidate() stops it;
// a tick that is already running finishes.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
};
using TimerPtr = std::unique_ptr<Timer>;

// Contract, after Chromium's task runners:
//  - post() never runs the task inline, even from the target queue;
//  - a task posted with a longer delay never runs before one with a shorter
//    delay posted to the same queue at the same time;
//  - every posted task runs exactly once, unless the executor is shut down.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(Queue queue, Task task) = 0;
  virtual void postAfter(Queue queue, Duration delay, Task task) = 0;
  virtual TimerPtr scheduleRepeating(Queue queue, Duration interval, Task tick) = 0;
  virtual SemaphorePtr createSemaphore() = 0;
  virtual bool onMainThread() const = 0;
};

}  // namespace vw
