#include "linux/runtime/main_queue.h"

#include <glib.h>

#include <chrono>
#include <utility>
#include <vector>

namespace vw {

struct MainQueue::Source {
  GSource base;
  MainQueue* queue;
};

namespace {
using SteadyClock = std::chrono::steady_clock;
}  // namespace

MainQueue::MainQueue(GMainContext* context) {
  // Only a dispatch function is needed: the ready time alone decides when
  // the source is due. GLib never writes to the table.
  static GSourceFuncs funcs = {nullptr, nullptr, &MainQueue::dispatch, nullptr, nullptr, nullptr};
  source_ = g_source_new(&funcs, sizeof(Source));
  reinterpret_cast<Source*>(source_)->queue = this;
  g_source_set_name(source_, "vw main queue");
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_ready_time(source_, -1);
  g_source_attach(source_, context ? context : g_main_context_default());
}

MainQueue::~MainQueue() {
  std::vector<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped = heap_.takeAll();
  }
  g_source_destroy(source_);
  g_source_unref(source_);
}

void MainQueue::postAt(MonoTime deadline, Task task) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    return;
  }
  heap_.push(deadline, std::move(task));
  updateReadyTimeLocked();
}

int MainQueue::dispatch(GSource* source, int (*)(void*), void*) {
  reinterpret_cast<Source*>(source)->queue->runOneDueTask();
  return G_SOURCE_CONTINUE;
}

void MainQueue::runOneDueTask() {
  Task task;
  {
    std::lock_guard lock(mutex_);
    if (heap_.hasDue(SteadyClock::now())) task = heap_.pop();
    updateReadyTimeLocked();
  }
  if (task) task();
}

void MainQueue::updateReadyTimeLocked() {
  if (heap_.empty()) {
    g_source_set_ready_time(source_, -1);
    return;
  }
  // GLib's ready time is in microseconds of its own monotonic clock; convert
  // the remaining wait, rounding up so the source is never ready too early.
  const Duration remaining = heap_.nextDeadline() - SteadyClock::now();
  if (remaining <= Duration::zero()) {
    g_source_set_ready_time(source_, 0);
    return;
  }
  const auto micros = std::chrono::ceil<std::chrono::microseconds>(remaining).count();
  g_source_set_ready_time(source_, g_get_monotonic_time() + micros);
}

}  // namespace vw
