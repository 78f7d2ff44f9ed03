#pragma once

#include <thread>

#include "linux/runtime/main_queue.h"
#include "linux/runtime/thread_pool.h"
#include "platform/executor.h"

typedef struct _GMainContext GMainContext;

namespace vw {

// The executor of the running application: Queue::Main on a GLib main
// context (the default one unless told otherwise), the global queues
// UserInitiated and Default on one shared thread pool.
//
// Create it on the thread that will run the main loop: that thread is the
// main thread for onMainThread(). Destroy it there too, after everything that
// posts to it (the HTTP client among them) is gone. Pool tasks not yet started
// are dropped, running ones finish, then pending main-queue tasks are dropped.
class GlibExecutor final : public Executor {
 public:
  struct Options {
    GMainContext* mainContext = nullptr;  // nullptr: g_main_context_default()
    ThreadPool::Options pool;
  };

  GlibExecutor();
  explicit GlibExecutor(Options options);
  ~GlibExecutor() override;

  // Executor:
  void post(Queue queue, Task task) override;
  void postAfter(Queue queue, Duration delay, Task task) override;
  TimerPtr scheduleRepeating(Queue queue, Duration interval, Task tick) override;
  SemaphorePtr createSemaphore() override;
  bool onMainThread() const override;

 private:
  void postAt(Queue queue, MonoTime deadline, Task task);

  const std::thread::id mainThread_;
  MainQueue main_;
  ThreadPool pool_;  // declared last: stopped first, while main_ still takes posts
};

}  // namespace vw
