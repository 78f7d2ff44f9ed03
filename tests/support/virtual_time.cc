/*
 * Provides a simulated clock and executor in which nothing runs until the test drives time. Tasks
 * from every queue wait in one map ordered by virtual due time and then by sequence number.
 * runUntilIdle, fastForwardBy, fastForwardUntilNoTasksRemain and semaphore waits all step through
 * runNextDueBy. It runs one task on the caller's thread and moves the clock forward to that task's
 * due time. Repeating timers are ids in timerTicks_, and erasing an id ends that timer's chain of
 * reposts.
 */
#include "support/virtual_time.h"

#include <condition_variable>
#include <stdexcept>

namespace vw::test {

class VirtualTimer : public Timer {
 public:
  VirtualTimer(VirtualTime& time, uint64_t id) : time_(time), id_(id) {}
  ~VirtualTimer() override { invalidate(); }
  void invalidate() override {
    std::lock_guard lock(time_.mutex_);
    // An already-posted repost stays in the task map until it is due and then returns without
    // running, so pendingTaskCount() still includes it.
    time_.timerTicks_.erase(id_);
  }

 private:
  VirtualTime& time_;
  uint64_t id_;
};

// A wait with a deadline runs the due tasks of virtual time (they may signal
// it) and moves the clock up to the deadline, so a bounded wait takes no real
// time. Signals from other threads are honoured too.
class VirtualSemaphore : public Semaphore {
 public:
  explicit VirtualSemaphore(VirtualTime& time) : time_(time) {}
  void signal() override {
    // No notification is sent; waitFor polls the count between tasks.
    std::lock_guard lock(mutex_);
    ++count_;
  }
  bool waitFor(Duration timeout) override {
    const MonoTime deadline = time_.now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (count_ > 0) {
          --count_;
          return true;
        }
      }
      // Stops once no task is due by the deadline; for a 5 s wait where a task due at +2 s
      // signals, that task runs and the wait returns true with the clock at +2 s.
      if (!time_.runNextDueBy(deadline)) break;
    }
    // A final check catches a signal from another thread that arrived after the last task ran.
    std::lock_guard lock(mutex_);
    if (count_ > 0) {
      --count_;
      return true;
    }
    {
      std::lock_guard tl(time_.mutex_);
      // On timeout the clock jumps to the deadline but never moves backwards.
      if (time_.now_ < deadline) time_.now_ = deadline;
    }
    return false;
  }

 private:
  VirtualTime& time_;
  std::mutex mutex_;
  int count_ = 0;
};

VirtualTime::VirtualTime() : start_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {
  now_ = start_;
  // onMainThread() can be true only on this constructing thread.
  driver_ = std::this_thread::get_id();
}

VirtualTime::~VirtualTime() = default;

void VirtualTime::post(Queue queue, Task task) { postAfter(queue, Duration::zero(), std::move(task)); }

void VirtualTime::postAfter(Queue queue, Duration delay, Task task) {
  std::lock_guard lock(mutex_);
  if (delay < Duration::zero()) delay = Duration::zero();
  // The due time is relative to virtual now, and a negative delay is clamped to zero.
  tasks_.emplace(Key{now_ + delay, nextSeq_++}, Entry{queue, std::move(task)});
}

TimerPtr VirtualTime::scheduleRepeating(Queue queue, Duration interval, Task tick) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextTimerId_++;
    timerTicks_.emplace(id, std::move(tick));
  }
  repost(id, queue, interval);
  return std::make_unique<VirtualTimer>(*this, id);
}

void VirtualTime::repost(uint64_t timerId, Queue queue, Duration interval) {
  postAfter(queue, interval, [this, timerId, queue, interval] {
    Task tick;
    {
      std::lock_guard lock(mutex_);
      auto it = timerTicks_.find(timerId);
      if (it == timerTicks_.end()) return;  // invalidated
      // The tick is copied out so that it runs without the lock and may invalidate its own timer.
      tick = it->second;
    }
    // The next run is posted before the tick, so an invalidation inside the tick makes that next
    // run return early.
    repost(timerId, queue, interval);
    tick();
  });
}

SemaphorePtr VirtualTime::createSemaphore() { return std::make_unique<VirtualSemaphore>(*this); }

bool VirtualTime::onMainThread() const {
  std::lock_guard lock(mutex_);
  // Requires both a Main-queue task to be running and the call to come from the driving thread.
  return current_ == Queue::Main && std::this_thread::get_id() == driver_;
}

MonoTime VirtualTime::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

double VirtualTime::secondsSince1970() const {
  std::lock_guard lock(mutex_);
  return wallStart_ + toSeconds(now_ - start_);
}

bool VirtualTime::runNextDueBy(MonoTime limit) {
  Entry entry;
  Queue previous;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return false;
    auto it = tasks_.begin();
    // Queue does not matter; the earliest key runs first, and nothing runs if it is due after
    // `limit`.
    if (it->first.due > limit) return false;
    // The clock only moves forward; a task that is already overdue runs at the current time.
    if (it->first.due > now_) now_ = it->first.due;
    entry = std::move(it->second);
    tasks_.erase(it);
    previous = current_;
    // The previous queue is saved and restored so that nested runs, such as a semaphore wait
    // inside a task, leave current_ correct.
    current_ = entry.queue;
  }
  entry.task();
  std::lock_guard lock(mutex_);
  current_ = previous;
  return true;
}

void VirtualTime::runUntilIdle() {
  // Runs tasks due at the current time, including zero-delay tasks they post, without advancing
  // the clock.
  while (runNextDueBy(now())) {
  }
}

void VirtualTime::fastForwardBy(Duration delta) {
  const MonoTime target = now() + delta;
  while (runNextDueBy(target)) {
  }
  std::lock_guard lock(mutex_);
  // After running everything due by the target, the clock is set to the target even if no task was
  // due then.
  if (now_ < target) now_ = target;
}

bool VirtualTime::fastForwardUntilNoTasksRemain(Duration limit) {
  const MonoTime target = now() + limit;
  while (runNextDueBy(target)) {
  }
  // The clock stays at the last task run, not at the limit; a live repeating timer keeps this
  // false.
  return pendingTaskCount() == 0;
}

void VirtualTime::advanceClock(Duration delta) {
  std::lock_guard lock(mutex_);
  // Moves the clock without running the tasks that become due.
  now_ += delta;
}

size_t VirtualTime::pendingTaskCount() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

size_t VirtualTime::liveTimerCount() const {
  std::lock_guard lock(mutex_);
  return timerTicks_.size();
}

double VirtualTime::elapsedSeconds() const {
  std::lock_guard lock(mutex_);
  return toSeconds(now_ - start_);
}

Queue VirtualTime::currentQueue() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace vw::test
