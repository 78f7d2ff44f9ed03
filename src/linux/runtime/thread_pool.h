#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "linux/runtime/task_heap.h"
#include "platform/executor.h"
#include "platform/time.h"

namespace vw {

// The worker threads behind the global queues. Every task, immediate or
// delayed, waits in one heap ordered by deadline and then by posting order;
// workers take due tasks from its top, so a task never starts before an
// earlier-due one. postAt() only enqueues: a task never runs inside it.
//
// The core blocks workers on child processes and bounded semaphore waits
// whose signal comes from another pool task, so a fixed pool could starve
// itself. A scheduler thread therefore adds a worker (up to maxThreads) when
// a due task has found every worker busy for `growAfter`; added workers stay.
//
// Destruction drops every task that has not started (its captures are
// destroyed on the destroying thread after the workers are joined), lets the
// running ones finish and joins all threads. Tasks posted meanwhile are dropped.
class ThreadPool {
 public:
  struct Options {
    size_t minThreads = 4;
    size_t maxThreads = 64;
    Duration growAfter = std::chrono::milliseconds(50);
  };

  explicit ThreadPool(Options options);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void postAt(MonoTime deadline, Task task);

 private:
  void workerLoop();
  void schedulerLoop();
  void startWorkerLocked();

  const Options options_;
  std::mutex mutex_;
  std::condition_variable workCv_;       // idle workers wait here
  std::condition_variable schedulerCv_;  // the scheduler waits here
  TaskHeap heap_;
  size_t idle_ = 0;
  bool schedulerUnarmed_ = false;  // the scheduler waits with no deadline
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread scheduler_;
};

}  // namespace vw
