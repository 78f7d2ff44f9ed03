#include "linux/runtime/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <utility>

namespace vw {
namespace {

using SteadyClock = std::chrono::steady_clock;

void nameThisThread(const std::string& name) {
  // Linux limits thread names to 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

ThreadPool::ThreadPool(Options options) : options_(options) {
  std::lock_guard lock(mutex_);
  const size_t initial = std::max<size_t>(1, std::min(options_.minThreads, options_.maxThreads));
  for (size_t i = 0; i < initial; ++i) startWorkerLocked();
  scheduler_ = std::thread([this] { schedulerLoop(); });
}

ThreadPool::~ThreadPool() {
  std::vector<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped = heap_.takeAll();
  }
  workCv_.notify_all();
  schedulerCv_.notify_all();
  scheduler_.join();
  // The scheduler was the only one adding workers, so the list is final now.
  for (auto& worker : workers_) worker.join();
  dropped.clear();
}

void ThreadPool::postAt(MonoTime deadline, Task task) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return;  // `task` is destroyed here, outside the lock
  }
  const bool newTop = heap_.empty() || deadline < heap_.nextDeadline();
  heap_.push(deadline, std::move(task));
  const bool due = deadline <= SteadyClock::now();
  // A due task with an idle worker needs only that worker: waking the
  // scheduler as well would cost two more context switches per task. The
  // scheduler matters for a new earliest deadline in the future, for growing
  // the pool when every worker is busy, and for whatever is still queued
  // when that worker takes this task (see workerLoop).
  const bool wakeScheduler = newTop && (!due || idle_ == 0);
  lock.unlock();
  if (due) workCv_.notify_one();
  if (wakeScheduler) schedulerCv_.notify_one();
}

void ThreadPool::startWorkerLocked() {
  const size_t index = workers_.size();
  workers_.emplace_back([this, index] {
    nameThisThread("vw-pool-" + std::to_string(index));
    workerLoop();
  });
}

void ThreadPool::workerLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!heap_.hasDue(SteadyClock::now())) {
      ++idle_;
      workCv_.wait(lock);
      --idle_;
      continue;
    }
    Task task = heap_.pop();
    const bool moreDue = heap_.hasDue(SteadyClock::now());
    // Tasks left behind by one a worker was woken for may have arrived
    // while the scheduler slept without a deadline; if this task blocks on
    // them, only the scheduler can add the worker they need.
    const bool wakeScheduler = schedulerUnarmed_ && !heap_.empty();
    lock.unlock();
    if (moreDue) workCv_.notify_one();
    if (wakeScheduler) schedulerCv_.notify_one();
    task();
    task = nullptr;  // captures die before the lock is taken again
    lock.lock();
  }
}

void ThreadPool::schedulerLoop() {
  nameThisThread("vw-pool-timer");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (heap_.empty()) {
      schedulerUnarmed_ = true;
      schedulerCv_.wait(lock);
      schedulerUnarmed_ = false;
      continue;
    }
    const MonoTime now = SteadyClock::now();
    const MonoTime top = heap_.nextDeadline();
    if (top > now) {
      schedulerCv_.wait_until(lock, top);
      continue;
    }
    // The top task is due. Wake a worker if one is idle; add a worker if it
    // has waited too long with all of them busy.
    MonoTime recheck = now + options_.growAfter;
    if (idle_ > 0) {
      workCv_.notify_one();
    } else if (now - top < options_.growAfter) {
      recheck = top + options_.growAfter;
    } else if (workers_.size() < options_.maxThreads) {
      startWorkerLocked();
    }
    schedulerCv_.wait_until(lock, recheck);
  }
}

}  // namespace vw
