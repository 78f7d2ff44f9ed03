/*
 * Runs tasks on a main queue or a worker pool, each at a steady-clock deadline; every posting path
 * ends in postAt, which hands the task to main_ or pool_ by queue. Repeating timers reschedule
 * each tick through that same postAt.
 */
#include "linux/runtime/glib_executor.h"

#include <chrono>
#include <memory>
#include <utility>

#include "linux/runtime/blocking_semaphore.h"
#include "linux/runtime/repeating_timer.h"

namespace vw {
namespace {
using SteadyClock = std::chrono::steady_clock;
}  // namespace

GlibExecutor::GlibExecutor() : GlibExecutor(Options{}) {}

// The constructing thread becomes the one onMainThread() recognises.
GlibExecutor::GlibExecutor(Options options)
    : mainThread_(std::this_thread::get_id()), main_(options.mainContext), pool_(options.pool) {}

GlibExecutor::~GlibExecutor() = default;

void GlibExecutor::post(Queue queue, Task task) { postAt(queue, SteadyClock::now(), std::move(task)); }

void GlibExecutor::postAfter(Queue queue, Duration delay, Task task) {
  // A negative delay clamps to zero, behaving like post().
  if (delay < Duration::zero()) delay = Duration::zero();
  postAt(queue, SteadyClock::now() + delay, std::move(task));
}

TimerPtr GlibExecutor::scheduleRepeating(Queue queue, Duration interval, Task tick) {
  // Each tick is posted to the timer's queue at the deadline the timer computes, through postAt.
  return std::make_unique<RepeatingTimer>(
      [this, queue](MonoTime deadline, Task task) { postAt(queue, deadline, std::move(task)); },
      SteadyClock::now(), interval, std::move(tick));
}

SemaphorePtr GlibExecutor::createSemaphore() { return std::make_unique<BlockingSemaphore>(); }

bool GlibExecutor::onMainThread() const { return std::this_thread::get_id() == mainThread_; }

void GlibExecutor::postAt(Queue queue, MonoTime deadline, Task task) {
  if (queue == Queue::Main) {
    main_.postAt(deadline, std::move(task));
  } else {
    pool_.postAt(deadline, std::move(task));
  }
}

}  // namespace vw
