/*
 * Runs posted tasks on real threads. One thread serves the Main lane and poolThreads threads share
 * the pool lane. Each lane keeps a map ordered by real due time and then by sequence number, so
 * equal due times run in post order. A single mutex guards both lanes, the sequence counter and
 * the stop flag. Product durations are multiplied by timeScale to get real waits, and the clock
 * divides real elapsed time by it.
 */
#include "support/thread_pool_executor.h"

#include <atomic>
#include <memory>

namespace vw::test {
namespace {

// A counting semaphore whose timeout is product time, converted to real time through the
// executor's scale.
class ScaledSemaphore : public Semaphore {
 public:
  explicit ScaledSemaphore(const ThreadPoolExecutor& executor) : executor_(executor) {}
  void signal() override {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_one();
  }
  bool waitFor(Duration timeout) override {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and signals that arrive before the wait begins.
    if (!cv_.wait_for(lock, executor_.scaled(timeout), [&] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

 private:
  const ThreadPoolExecutor& executor_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Destroying or invalidating it clears the flag shared with the repeating closure, so no further
// tick runs; a tick already running completes.
class RepeatingTimer : public Timer {
 public:
  explicit RepeatingTimer(std::shared_ptr<std::atomic<bool>> alive) : alive_(std::move(alive)) {}
  ~RepeatingTimer() override { invalidate(); }
  void invalidate() override { *alive_ = false; }

 private:
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace

ThreadPoolExecutor::ThreadPoolExecutor(int poolThreads, double timeScale)
    : timeScale_(timeScale), start_(std::chrono::steady_clock::now()) {
  // The main-lane thread is created first so that threads_.front() is that thread.
  threads_.emplace_back([this] { run(main_); });
  mainThread_ = threads_.front().get_id();
  for (int i = 0; i < poolThreads; ++i) threads_.emplace_back([this] { run(pool_); });
}

ThreadPoolExecutor::~ThreadPoolExecutor() { shutdown(); }

void ThreadPoolExecutor::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  main_.wake.notify_all();
  pool_.wake.notify_all();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

std::chrono::steady_clock::duration ThreadPoolExecutor::scaled(Duration d) const {
  // With the default scale of 0.001, a 30 s product delay becomes 30 ms of real time.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(toSeconds(d) * timeScale_));
}

void ThreadPoolExecutor::post(Queue queue, Task task) { postAfter(queue, Duration::zero(), std::move(task)); }

void ThreadPoolExecutor::postAfter(Queue queue, Duration delay, Task task) {
  if (delay < Duration::zero()) delay = Duration::zero();
  Lane& lane = queue == Queue::Main ? main_ : pool_;
  {
    std::lock_guard lock(mutex_);
    // Once stopping, the task is dropped silently.
    if (stopping_) return;
    lane.tasks.emplace(Key{std::chrono::steady_clock::now() + scaled(delay), nextSeq_++}, std::move(task));
  }
  // Notifies after releasing the lock, waking one worker of that lane to re-check the earliest due
  // time.
  lane.wake.notify_one();
}

TimerPtr ThreadPoolExecutor::scheduleRepeating(Queue queue, Duration interval, Task tick) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto repeat = std::make_shared<std::function<void()>>();
  *repeat = [this, queue, interval, tick = std::move(tick), alive, weak = std::weak_ptr(repeat)] {
    if (!*alive) return;
    // When no pending task holds the closure any more, the weak pointer expires and the chain
    // stops.
    if (auto self = weak.lock()) postAfter(queue, interval, [self] { (*self)(); });
    tick();
  };
  // The pending task holds the closure; the closure only refers to itself weakly.
  postAfter(queue, interval, [repeat] { (*repeat)(); });
  // The first tick comes one interval after scheduling.
  return std::make_unique<RepeatingTimer>(alive);
}

SemaphorePtr ThreadPoolExecutor::createSemaphore() { return std::make_unique<ScaledSemaphore>(*this); }

bool ThreadPoolExecutor::onMainThread() const { return std::this_thread::get_id() == mainThread_; }

MonoTime ThreadPoolExecutor::now() const {
  const std::chrono::duration<double> real = std::chrono::steady_clock::now() - start_;
  // Product time starts an hour past the epoch; 0.03 real seconds at scale 0.001 reads as 30
  // product seconds.
  return MonoTime{} + std::chrono::hours(1) + seconds(real.count() / timeScale_);
}

double ThreadPoolExecutor::secondsSince1970() const {
  // A fixed base plus the product seconds elapsed since construction.
  return 1'800'000'000.0 + toSeconds(now() - (MonoTime{} + std::chrono::hours(1)));
}

void ThreadPoolExecutor::run(Lane& lane) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (lane.tasks.empty()) {
      lane.wake.wait(lock);
      continue;
    }
    auto it = lane.tasks.begin();
    // A copy: another worker may take (and free) this task while we wait.
    const auto due = it->first.due;
    if (due > std::chrono::steady_clock::now()) {
      // The loop re-checks after waking, because an earlier task may have been posted or another
      // worker may have taken this one.
      lane.wake.wait_until(lock, due);
      continue;
    }
    Task task = std::move(it->second);
    lane.tasks.erase(it);
    // The lock is released while the task runs so that it can post work of its own.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace vw::test
