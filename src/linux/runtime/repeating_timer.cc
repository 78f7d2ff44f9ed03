/*
 * Runs a repeating tick by chaining one-shot posts through the PostAt callback; each posted task
 * holds a shared reference to the state, so a late post still finds valid memory after the timer
 * object is gone. fire() marks the state running around the tick, then either reschedules or takes
 * the tick out once cancelled. invalidate() sets cancelled under the same mutex and, from another
 * thread, waits on the condition variable until no tick runs.
 */
#include "linux/runtime/repeating_timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace vw {

struct RepeatingTimer::State : std::enable_shared_from_this<State> {
  PostAt postAt;
  Duration interval;
  Task tick;
  std::mutex mutex;
  std::condition_variable idle;
  bool cancelled = false;
  bool running = false;
  std::thread::id runningOn;
  MonoTime deadline;

  void scheduleLocked() {
    postAt(deadline, [self = shared_from_this()] { self->fire(); });
  }

  void fire() {
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      running = true;
      runningOn = std::this_thread::get_id();
    }
    tick();  // not touched by invalidate() while `running`
    Task dropped;
    {
      std::lock_guard lock(mutex);
      running = false;
      if (cancelled) {
        // Moved out so the tick's captures are destroyed at the end of fire(), after the lock is
        // released.
        dropped = std::move(tick);
      } else {
        const MonoTime now = std::chrono::steady_clock::now();
        deadline += interval;
        // Skips missed ticks: interval 10 ms, deadline now 30 after the step above, now 55 gives
        // 30 + (25/10 + 1) * 10 = 60, the first multiple after now.
        if (deadline <= now) deadline += ((now - deadline) / interval + 1) * interval;
        scheduleLocked();
      }
    }
    idle.notify_all();
  }
};

RepeatingTimer::RepeatingTimer(PostAt postAt, MonoTime now, Duration interval, Task tick)
    : state_(std::make_shared<State>()) {
  // A zero interval would spin the queue; a millisecond is the floor.
  if (interval < std::chrono::milliseconds(1)) interval = std::chrono::milliseconds(1);
  state_->postAt = std::move(postAt);
  state_->interval = interval;
  state_->tick = std::move(tick);
  std::lock_guard lock(state_->mutex);
  state_->deadline = now + interval;
  state_->scheduleLocked();
}

RepeatingTimer::~RepeatingTimer() { invalidate(); }

void RepeatingTimer::invalidate() {
  Task dropped;
  {
    std::unique_lock lock(state_->mutex);
    state_->cancelled = true;
    // Waiting from the tick's own thread would never end, so a call from inside the tick skips the
    // wait.
    if (state_->running && state_->runningOn != std::this_thread::get_id()) {
      state_->idle.wait(lock, [this] { return !state_->running; });
    }
    // When the tick is still running (called from inside it), fire() drops it on return; otherwise
    // it is destroyed here once the lock is released.
    if (!state_->running) dropped = std::move(state_->tick);
  }
}

}  // namespace vw
