#pragma once

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace vw::helperd {

// Where the helper does what may block (file locks, fsync) so that its event
// thread keeps answering. `work` runs on a thread of its own, one job at a
// time in the order they were handed in; `then` runs afterwards on the event
// thread. Jobs handed in after stop() never run.
class BlockingWork {
 public:
  virtual ~BlockingWork() = default;
  virtual void run(std::function<void()> work, std::function<void()> then) = 0;
};

// Runs both at once on the caller's thread: for tests and the fuzzer, which
// want the outcome before the call returns.
class InlineWork final : public BlockingWork {
 public:
  void run(std::function<void()> work, std::function<void()> then) override {
    work();
    then();
  }
};

// One worker thread; `then` is posted to `io`. The destructor lets the job
// that runs finish (a save is never cut short) and drops the others.
class WorkerThread final : public BlockingWork {
 public:
  explicit WorkerThread(boost::asio::io_context& io);
  ~WorkerThread() override;
  void run(std::function<void()> work, std::function<void()> then) override;
  // Stops taking jobs, lets the one that runs finish, and waits for it.
  void finish();

 private:
  void loop();

  boost::asio::io_context& io_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::function<void()>, std::function<void()>>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vw::helperd
