// The executor of the running application against a real GLib main loop and
// real worker threads. Nothing here sleeps to wait for an outcome: each test
// waits on the event it expects, with a generous deadline only as a guard.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/runtime/glib_executor.h"
#include "linux/runtime/system_clock.h"

namespace vw {
namespace {

using namespace std::chrono_literals;

constexpr Duration kGuard = 10s;

// Records what ran, in order, from any thread.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Runs the default GLib main loop on this thread until quit() is called from
// a task, failing the test if that does not happen in time.
class MainLoop {
 public:
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~MainLoop() { g_main_loop_unref(loop_); }
  void run() {
    bool timedOut = false;
    struct Guard {
      GMainLoop* loop;
      bool* timedOut;
    } guard{loop_, &timedOut};
    const guint id = g_timeout_add(
        static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(kGuard).count()),
        [](gpointer data) -> gboolean {
          auto* g = static_cast<Guard*>(data);
          *g->timedOut = true;
          g_main_loop_quit(g->loop);
          return G_SOURCE_REMOVE;
        },
        &guard);
    g_main_loop_run(loop_);
    if (!timedOut) g_source_remove(id);
    ASSERT_FALSE(timedOut) << "the main loop was never told to stop";
  }
  void quit() { g_main_loop_quit(loop_); }

 private:
  GMainLoop* loop_;
};

// One worker that never grows, so the order of starts is the order of takes.
GlibExecutor::Options singleWorker() {
  GlibExecutor::Options options;
  options.pool.minThreads = 1;
  options.pool.maxThreads = 1;
  return options;
}

TEST(GlibExecutorTest, MainQueueTasksRunOnTheLoopThreadWhoeverPostsThem) {
  GlibExecutor executor;
  MainLoop loop;
  const auto loopThread = std::this_thread::get_id();
  std::vector<std::pair<std::thread::id, bool>> seen;  // main thread only

  auto record = [&] { seen.emplace_back(std::this_thread::get_id(), executor.onMainThread()); };
  executor.post(Queue::Main, record);
  executor.post(Queue::Default, [&] {
    EXPECT_FALSE(executor.onMainThread());
    executor.post(Queue::Main, record);
    executor.postAfter(Queue::Main, 5ms, [&] {
      record();
      loop.quit();
    });
  });
  loop.run();

  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [thread, onMain] : seen) {
    EXPECT_EQ(thread, loopThread);
    EXPECT_TRUE(onMain);
  }
}

// A task posted from inside a task of the same queue must not run within
// that post() call.
thread_local bool tInsidePost = false;

class NeverInlineTest : public ::testing::TestWithParam<Queue> {};

TEST_P(NeverInlineTest, PostFromTheTargetQueueReturnsBeforeTheTaskRuns) {
  GlibExecutor executor;
  MainLoop loop;
  auto done = executor.createSemaphore();
  std::atomic<bool> ranInline{false};
  std::atomic<int> ran{0};
  const Queue queue = GetParam();

  executor.post(queue, [&] {
    for (int delayed = 0; delayed < 2; ++delayed) {
      auto inner = [&] {
        if (tInsidePost) ranInline = true;
        if (++ran == 2) {
          if (queue == Queue::Main) loop.quit();
          done->signal();
        }
      };
      tInsidePost = true;
      if (delayed) {
        executor.postAfter(queue, Duration::zero(), inner);
      } else {
        executor.post(queue, inner);
      }
      tInsidePost = false;
    }
  });
  if (queue == Queue::Main) loop.run();
  ASSERT_TRUE(done->waitFor(kGuard));
  EXPECT_FALSE(ranInline);
}

INSTANTIATE_TEST_SUITE_P(EveryQueue, NeverInlineTest,
                         ::testing::Values(Queue::Main, Queue::UserInitiated, Queue::Default));

TEST(GlibExecutorTest, PostFromTheMainThreadWaitsForTheLoop) {
  GlibExecutor executor;
  MainLoop loop;
  bool ran = false;
  executor.post(Queue::Main, [&] {
    ran = true;
    loop.quit();
  });
  EXPECT_FALSE(ran);
  loop.run();
  EXPECT_TRUE(ran);
}

class OrderTest : public ::testing::TestWithParam<Queue> {};

TEST_P(OrderTest, DelayedTasksStartInDeadlineOrderWhateverTheOrderOfPosting) {
  GlibExecutor executor(singleWorker());
  MainLoop loop;
  Journal journal;
  auto done = executor.createSemaphore();
  const Queue queue = GetParam();
  auto step = [&](std::string name, bool last = false) {
    return [&, name, last] {
      journal.add(name);
      if (!last) return;
      if (queue == Queue::Main) loop.quit();
      done->signal();
    };
  };
  executor.postAfter(queue, 60ms, step("60ms", true));
  executor.postAfter(queue, 20ms, step("20ms"));
  executor.postAfter(queue, 40ms, step("40ms"));
  executor.post(queue, step("now"));
  if (queue == Queue::Main) loop.run();
  ASSERT_TRUE(done->waitFor(kGuard));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"now", "20ms", "40ms", "60ms"}));
}

TEST_P(OrderTest, TasksDueTogetherStartInPostingOrder) {
  GlibExecutor executor(singleWorker());
  MainLoop loop;
  Journal journal;
  auto gate = executor.createSemaphore();
  auto done = executor.createSemaphore();
  const Queue queue = GetParam();
  // Hold the queue while everything is posted, so all of it is due at once.
  if (queue != Queue::Main) executor.post(queue, [&] { ASSERT_TRUE(gate->waitFor(kGuard)); });
  constexpr int kTasks = 40;
  std::vector<std::string> expected;
  for (int i = 0; i < kTasks; ++i) {
    const std::string name = std::to_string(i);
    expected.push_back(name);
    auto task = [&, name, last = i == kTasks - 1] {
      journal.add(name);
      if (!last) return;
      if (queue == Queue::Main) loop.quit();
      done->signal();
    };
    if (i % 2) {
      executor.postAfter(queue, Duration::zero(), task);
    } else {
      executor.post(queue, task);
    }
  }
  gate->signal();
  if (queue == Queue::Main) loop.run();
  ASSERT_TRUE(done->waitFor(kGuard));
  EXPECT_EQ(journal.entries(), expected);
}

INSTANTIATE_TEST_SUITE_P(EveryQueue, OrderTest,
                         ::testing::Values(Queue::Main, Queue::UserInitiated, Queue::Default));

TEST(GlibExecutorTest, SemaphoreWaitEndsAtItsTimeoutOrAtTheSignal) {
  GlibExecutor executor;
  auto semaphore = executor.createSemaphore();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(semaphore->waitFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_FALSE(semaphore->waitFor(Duration::zero()));

  // Signals count: two signals let two waits through, the third times out.
  semaphore->signal();
  semaphore->signal();
  EXPECT_TRUE(semaphore->waitFor(Duration::zero()));
  EXPECT_TRUE(semaphore->waitFor(Duration::zero()));
  EXPECT_FALSE(semaphore->waitFor(Duration::zero()));

  // A signal from another thread wakes a wait long before its deadline.
  executor.postAfter(Queue::Default, 10ms, [&] { semaphore->signal(); });
  EXPECT_TRUE(semaphore->waitFor(kGuard));
  EXPECT_TRUE(semaphore->waitFor(Duration::zero()) == false);

  // A deadline too far to compute is no deadline, not an overflow.
  executor.post(Queue::Default, [&] { semaphore->signal(); });
  EXPECT_TRUE(semaphore->waitFor(Duration::max()));
}

// The core blocks global-queue tasks on semaphores signalled by other
// global-queue tasks (an HTTP completion, a child's exit). A pool that could
// not grow past its busy workers would let such a wait run into its timeout.
TEST(GlibExecutorTest, WorkersBlockedOnEachOtherDoNotStarveThePool) {
  GlibExecutor::Options options;
  options.pool.minThreads = 2;
  options.pool.maxThreads = 8;
  options.pool.growAfter = 5ms;
  GlibExecutor executor(options);
  auto allDone = executor.createSemaphore();
  constexpr int kWaiters = 4;
  std::vector<SemaphorePtr> semaphores;
  for (int i = 0; i < kWaiters; ++i) semaphores.push_back(executor.createSemaphore());
  std::atomic<int> signalled{0};

  for (int i = 0; i < kWaiters; ++i) {
    executor.post(Queue::UserInitiated, [&, i] {
      if (semaphores[i]->waitFor(kGuard)) ++signalled;
      allDone->signal();
    });
  }
  for (int i = 0; i < kWaiters; ++i) executor.post(Queue::Default, [&, i] { semaphores[i]->signal(); });

  for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(allDone->waitFor(2 * kGuard));
  EXPECT_EQ(signalled, kWaiters);
}

// The second task arrives while the only worker, already woken for the
// first, has not yet taken it; the first then waits for the second. The pool
// must still notice the waiting task and grow.
TEST(GlibExecutorTest, ATaskPostedBehindABlockingOneStillGetsAWorker) {
  GlibExecutor::Options options;
  options.pool.minThreads = 1;
  options.pool.maxThreads = 4;
  options.pool.growAfter = 5ms;
  // A fresh pool each round: one worker, idle when the two tasks arrive.
  for (int round = 0; round < 20; ++round) {
    GlibExecutor executor(options);
    std::this_thread::sleep_for(2ms);  // the worker reaches its wait
    auto second = executor.createSemaphore();
    auto done = executor.createSemaphore();
    std::atomic<bool> ok{false};
    executor.post(Queue::Default, [&] {
      ok = second->waitFor(kGuard);
      done->signal();
    });
    executor.post(Queue::Default, [&] { second->signal(); });
    ASSERT_TRUE(done->waitFor(2 * kGuard));
    ASSERT_TRUE(ok) << "round " << round;
  }
}

TEST(GlibExecutorTest, PoolTimerRepeatsUntilInvalidatedAndInvalidateWaitsForARunningTick) {
  GlibExecutor executor;
  Journal journal;
  auto thirdTickStarted = executor.createSemaphore();
  auto releaseTick = executor.createSemaphore();
  std::atomic<int> ticks{0};
  TimerPtr timer = executor.scheduleRepeating(Queue::Default, 5ms, [&] {
    if (++ticks != 3) return;
    thirdTickStarted->signal();
    EXPECT_TRUE(releaseTick->waitFor(kGuard));
    journal.add("tick ended");
  });
  ASSERT_TRUE(thirdTickStarted->waitFor(kGuard));

  auto invalidated = executor.createSemaphore();
  std::thread invalidator([&] {
    timer->invalidate();
    journal.add("invalidate returned");
    invalidated->signal();
  });
  // While the tick is held, invalidate() must not return.
  EXPECT_FALSE(invalidated->waitFor(50ms));
  releaseTick->signal();
  invalidator.join();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"tick ended", "invalidate returned"}));

  // No tick starts afterwards: a task due well after the next tick would
  // have started sees the count unchanged.
  auto later = executor.createSemaphore();
  executor.postAfter(Queue::Default, 30ms, [&] { later->signal(); });
  ASSERT_TRUE(later->waitFor(kGuard));
  EXPECT_EQ(ticks, 3);
  timer.reset();
}

TEST(GlibExecutorTest, MainTimerTicksOnTheLoopThreadAndCanStopItselfFromItsTick) {
  GlibExecutor executor;
  MainLoop loop;
  int ticks = 0;
  bool allOnMain = true;
  TimerPtr timer;
  timer = executor.scheduleRepeating(Queue::Main, 3ms, [&] {
    allOnMain = allOnMain && executor.onMainThread();
    if (++ticks < 3) return;
    timer->invalidate();  // from inside its own tick: returns at once
    executor.postAfter(Queue::Main, 30ms, [&] { loop.quit(); });
  });
  loop.run();
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(allOnMain);
}

TEST(GlibExecutorTest, DestructionDropsPendingTasksWithoutRunningThem) {
  auto sentinel = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    GlibExecutor executor;
    executor.postAfter(Queue::Default, std::chrono::hours(1), [&ran, sentinel] { ++ran; });
    executor.postAfter(Queue::UserInitiated, std::chrono::hours(1), [&ran, sentinel] { ++ran; });
    executor.post(Queue::Main, [&ran, sentinel] { ++ran; });  // no loop runs it
    TimerPtr timer =
        executor.scheduleRepeating(Queue::Default, std::chrono::hours(1), [&ran, sentinel] { ++ran; });
    EXPECT_GT(sentinel.use_count(), 1);
    timer.reset();
  }
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(sentinel.use_count(), 1) << "dropped tasks keep their captures alive";

  // The default main context holds nothing of the executor any more.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ran, 0);
}

TEST(SystemClockTest, WallTimeIsSecondsSince1970) {
  SystemClock clock;
  const double before = static_cast<double>(std::time(nullptr));
  const double wall = clock.secondsSince1970();
  EXPECT_GE(wall, before - 1);
  EXPECT_LE(wall, before + 2);
  const MonoTime first = clock.now();
  EXPECT_LE(first, clock.now());
}

}  // namespace
}  // namespace vw
