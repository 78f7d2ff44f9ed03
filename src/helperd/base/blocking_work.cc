/*
 * Implements WorkerThread. run queues work/then pairs under the mutex, and the worker loop takes
 * them in order, runs work off the event thread and posts then to the io_context.
 */
#include "helperd/base/blocking_work.h"

#include <boost/asio/post.hpp>

namespace vw::helperd {

WorkerThread::WorkerThread(boost::asio::io_context& io) : io_(io), thread_([this] { loop(); }) {}

WorkerThread::~WorkerThread() { finish(); }

void WorkerThread::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Queued jobs are dropped, not run; only a job already taken off the queue finishes.
    jobs_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WorkerThread::run(std::function<void()> work, std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.emplace_back(std::move(work), std::move(then));
  }
  wake_.notify_one();
}

void WorkerThread::loop() {
  for (;;) {
    std::pair<std::function<void()>, std::function<void()>> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // stopping_ is tested before the queue, so jobs still queued at stop never start.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.first();
    boost::asio::post(io_, std::move(job.second));
  }
}

}  // namespace vw::helperd
