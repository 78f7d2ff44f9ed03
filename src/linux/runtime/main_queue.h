#pragma once

#include <mutex>

#include "linux/runtime/task_heap.h"
#include "platform/executor.h"
#include "platform/time.h"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace vw {

// The main queue: tasks run by the GLib main loop that iterates `context`.
// One GSource carries all of them; its ready time follows the earliest
// deadline, and each dispatch runs one due task, so the UI's own events keep
// their turn and tasks start in deadline order, ties in posting order.
// postAt() is safe from any thread and never runs the task itself.
//
// Destroy it on the thread that iterates the context, while no task of it
// runs; tasks still pending are destroyed without running.
class MainQueue {
 public:
  explicit MainQueue(GMainContext* context);
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  void postAt(MonoTime deadline, Task task);

 private:
  struct Source;
  static int dispatch(GSource* source, int (*callback)(void*), void* userData);
  void runOneDueTask();
  void updateReadyTimeLocked();

  std::mutex mutex_;
  TaskHeap heap_;
  bool stopped_ = false;
  GSource* source_ = nullptr;
};

}  // namespace vw
