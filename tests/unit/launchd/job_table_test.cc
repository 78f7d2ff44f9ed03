// The service manager's job lifecycle in virtual time: start at load,
// keep-alive restarts and their throttle, and stopping a job.

#include "launchd/job_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <map>
#include <vector>

#include "support/virtual_time.h"

namespace vw::launchd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Records every spawn and signal; pids are handed out in order.
class FakeProcesses : public ProcessControl {
 public:
  // Keeps a reference to the clock, so the clock must outlive this object. start_ reads the clock
  // during construction, which works only because clock_ is declared before it.
  explicit FakeProcesses(const Clock& clock) : clock_(clock) {}

  // One spawn attempt. pid is -1 when the attempt failed.
  struct Spawn {
    std::string label;
    double at;  // seconds of virtual time
    pid_t pid;
  };
  struct Signal {
    pid_t pid;
    int signal;
    double at;
  };

  // A failing spawn is still recorded, so failed attempts show up in spawnTimes, but it uses up no
  // pid. Successful spawns get pids 100, 101, 102 and so on.
  Spawned spawn(const JobSpec& job) override {
    if (failWith) {
      spawns.push_back({job.label, elapsed(), -1});
      return {-1, failWith};
    }
    pid_t pid = nextPid++;
    spawns.push_back({job.label, elapsed(), pid});
    return {pid, 0};
  }
  // Only records the signal. The table learns that a process ended only when a test calls
  // childExited.
  void signalJob(pid_t pid, int signal) override { signals.push_back({pid, signal, elapsed()}); }

  std::vector<double> spawnTimes() const {
    std::vector<double> out;
    for (const auto& s : spawns) out.push_back(s.at);
    return out;
  }
  // Returns -1 when nothing has been spawned yet, or when the most recent attempt failed.
  pid_t lastPid() const { return spawns.empty() ? -1 : spawns.back().pid; }

  std::vector<Spawn> spawns;
  std::vector<Signal> signals;
  // The error code a spawn returns; zero lets spawns succeed.
  int failWith = 0;
  pid_t nextPid = 100;

 private:
  // Seconds since this object was built. The tests' expected times, such as 5.0 or 20.0, rely on
  // construction happening at virtual time zero.
  double elapsed() const { return toSeconds(clock_.now() - start_); }
  const Clock& clock_;
  MonoTime start_ = clock_.now();
};

// Builds a wait status for a normal exit, so WIFEXITED holds and WEXITSTATUS gives back code.
int exitCode(int code) { return W_EXITCODE(code, 0); }
// Builds a wait status for death by signal sig, so WIFSIGNALED holds.
int killedBy(int sig) { return W_EXITCODE(0, sig); }

// Derives the program path from the label and uses it as argv[0]. By default the job is kept alive
// always and started at load.
JobSpec job(const std::string& label, KeepAlive keepAlive = KeepAlive::Always, bool runAtLoad = true) {
  JobSpec spec;
  spec.label = label;
  spec.program = "/opt/" + label;
  spec.arguments = {spec.program};
  spec.keepAlive = keepAlive;
  spec.runAtLoad = runAtLoad;
  return spec;
}

// Members are built in declaration order, so time must come before processes, and processes before
// table, because each takes a reference to the one before it.
class JobTableTest : public ::testing::Test {
 protected:
  // Moves virtual time forward by `delta`, running the table at each of its
  // deadlines on the way, as the daemon's poll loop does.
  void advance(Duration delta) {
    const MonoTime target = time.now() + delta;
    // Steps to each deadline no later than target in turn. A deadline already due runs without
    // moving the clock.
    while (auto deadline = table.nextDeadline()) {
      if (*deadline > target) break;
      if (*deadline > time.now()) time.advanceClock(*deadline - time.now());
      table.runDue();
    }
    // Lands exactly on target even when no deadline falls there, then runs whatever has become
    // due.
    time.advanceClock(target - time.now());
    table.runDue();
  }
  // Reports the exit of the most recently spawned pid, so it must follow the spawn of the job
  // under test.
  void exitNow(int waitStatus) { table.childExited(processes.lastPid(), waitStatus); }

  test::VirtualTime time;
  FakeProcesses processes{time};
  JobTable table{processes, time};
};

// A job starts at load when runAtLoad is set or when keepAlive is anything but Never. All cases
// share one table, which is why each label is distinct.
TEST_F(JobTableTest, StartsAtLoadWhenAskedToOrWhenKeptAlive) {
  struct Case {
    const char* name;
    bool runAtLoad;
    KeepAlive keepAlive;
    bool starts;
  };
  const Case cases[] = {
      {"on-demand", false, KeepAlive::Never, false},
      {"run-at-load", true, KeepAlive::Never, true},
      {"keep-alive", false, KeepAlive::Always, true},
      {"until-success", false, KeepAlive::UntilSuccess, true},
      {"while-successful", false, KeepAlive::WhileSuccessful, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(table.bootstrap(job(c.name, c.keepAlive, c.runAtLoad)));
    auto info = table.find(c.name);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, c.starts ? JobState::Running : JobState::Idle);
    EXPECT_EQ(info->runs, c.starts ? 1 : 0);
  }
  // Four of the five cases start a process.
  EXPECT_EQ(processes.spawns.size(), 4u);
}

TEST_F(JobTableTest, RefusesASecondJobWithTheSameLabel) {
  // The second bootstrap of label "a" returns false, spawns nothing and adds no entry.
  ASSERT_TRUE(table.bootstrap(job("a")));
  EXPECT_FALSE(table.bootstrap(job("a")));
  EXPECT_EQ(processes.spawns.size(), 1u);
  EXPECT_EQ(table.jobs().size(), 1u);
}

// The throttle counts from the previous spawn, not from the exit. A job that ran 3 s exits at 3
// and respawns at 10 (0 + 10). One that ran 25 s is past the throttle and respawns the moment it
// exits.
TEST_F(JobTableTest, KeptAliveJobIsRestartedNoSoonerThanTheThrottleAfterItsLastSpawn) {
  // How long the program ran before exiting, and when the next spawn follows.
  struct Case {
    double ranFor;
    double respawnAt;
  };
  const Case cases[] = {{0, 10}, {3, 10}, {9.5, 10}, {10, 10}, {25, 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ranFor);
    // A fresh clock, spawner and table for each case, so every case spawns first at time zero.
    test::VirtualTime clock;
    FakeProcesses spawner(clock);
    JobTable jobs(spawner, clock);
    ASSERT_TRUE(jobs.bootstrap(job("helper")));
    clock.advanceClock(vw::seconds(c.ranFor));
    jobs.childExited(spawner.lastPid(), exitCode(1));
    // Runs each deadline in turn until none is left. After the respawn the job is running and has
    // no deadline, so the loop ends.
    for (auto deadline = jobs.nextDeadline(); deadline; deadline = jobs.nextDeadline()) {
      clock.advanceClock(*deadline - clock.now());
      jobs.runDue();
    }
    ASSERT_EQ(spawner.spawns.size(), 2u);
    EXPECT_DOUBLE_EQ(spawner.spawns[1].at, c.respawnAt);
  }
}

TEST_F(JobTableTest, ThrottledJobIsNotRestartedEarlyAndShowsTheWait) {
  ASSERT_TRUE(table.bootstrap(job("helper")));
  exitNow(exitCode(0));
  auto info = table.find("helper");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, JobState::WaitingToRestart);
  // restartIn is the wait still left, measured from the spawn at time zero.
  EXPECT_EQ(info->restartIn, seconds(10));

  // One millisecond short of the throttle nothing has spawned yet. The next millisecond brings the
  // restart.
  advance(seconds(10) - milliseconds(1));
  EXPECT_EQ(processes.spawns.size(), 1u);
  advance(milliseconds(1));
  EXPECT_EQ(processes.spawns.size(), 2u);
  EXPECT_EQ(table.find("helper")->state, JobState::Running);
}

// A job that crashes the instant it starts is respawned every interval. With an interval of 2 s
// the spawns fall at 0, 2, 4 and 6.
TEST_F(JobTableTest, AJobThatKeepsExitingIsSpawnedOncePerThrottleInterval) {
  for (double interval : {10.0, 2.0}) {
    SCOPED_TRACE(interval);
    test::VirtualTime clock;
    FakeProcesses spawner(clock);
    JobTable jobs(spawner, clock);
    JobSpec spec = job("crashy");
    spec.throttleInterval = vw::seconds(interval);
    ASSERT_TRUE(jobs.bootstrap(spec));
    while (spawner.spawns.size() < 4) {
      // Reports each crash at the moment of the latest spawn, so the next start waits a full
      // interval.
      jobs.childExited(spawner.lastPid(), killedBy(SIGSEGV));
      auto deadline = jobs.nextDeadline();
      ASSERT_TRUE(deadline);
      clock.advanceClock(*deadline - clock.now());
      jobs.runDue();
    }
    EXPECT_EQ(spawner.spawnTimes(), (std::vector<double>{0, interval, 2 * interval, 3 * interval}));
  }
}

// Never does not restart. Always restarts on any ending. UntilSuccess restarts unless the exit
// code is 0, and death by signal counts as failure. WhileSuccessful restarts only after exit code
// 0.
TEST_F(JobTableTest, KeepAliveConditionsDecideTheRestart) {
  struct Case {
    KeepAlive keepAlive;
    int waitStatus;
    bool restarts;
  };
  const Case cases[] = {
      {KeepAlive::Never, exitCode(1), false},
      {KeepAlive::Always, exitCode(0), true},
      {KeepAlive::Always, killedBy(SIGKILL), true},
      {KeepAlive::UntilSuccess, exitCode(3), true},
      {KeepAlive::UntilSuccess, killedBy(SIGTERM), true},
      {KeepAlive::UntilSuccess, exitCode(0), false},
      {KeepAlive::WhileSuccessful, exitCode(0), true},
      {KeepAlive::WhileSuccessful, exitCode(2), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string label = "job" + std::to_string(n++);
    SCOPED_TRACE(label);
    ASSERT_TRUE(table.bootstrap(job(label, c.keepAlive, /*runAtLoad=*/true)));
    // Spawns from earlier cases stay in the count, so only the increase is checked.
    size_t before = processes.spawns.size();
    exitNow(c.waitStatus);
    // Ten seconds is exactly the default throttle after the spawn at the current time.
    advance(seconds(10));
    EXPECT_EQ(processes.spawns.size(), before + (c.restarts ? 1 : 0));
    if (!c.restarts) {
      // A job that is not restarted goes Idle and keeps the wait status it ended with.
      EXPECT_EQ(table.find(label)->state, JobState::Idle);
      EXPECT_EQ(table.find(label)->lastWaitStatus, c.waitStatus);
    }
  }
}

// Bootout sends SIGTERM at once and SIGKILL after exitTimeout. The completion callback runs only
// when the process is reaped.
TEST_F(JobTableTest, BootoutTerminatesThenKillsAfterTheExitTimeout) {
  JobSpec spec = job("stubborn");
  spec.exitTimeout = seconds(5);
  ASSERT_TRUE(table.bootstrap(spec));
  pid_t pid = processes.lastPid();
  int gone = 0;
  ASSERT_TRUE(table.bootout("stubborn", [&] { ++gone; }));
  ASSERT_EQ(processes.signals.size(), 1u);
  EXPECT_EQ(processes.signals[0].signal, SIGTERM);
  EXPECT_EQ(processes.signals[0].pid, pid);

  advance(seconds(5) - milliseconds(1));
  EXPECT_EQ(processes.signals.size(), 1u);
  EXPECT_EQ(table.find("stubborn")->state, JobState::Stopping);
  advance(milliseconds(1));
  ASSERT_EQ(processes.signals.size(), 2u);
  EXPECT_EQ(processes.signals[1].signal, SIGKILL);
  // Bootstrap and bootout both happen at time zero, so SIGKILL falls exactly at exitTimeout.
  EXPECT_DOUBLE_EQ(processes.signals[1].at, 5.0);
  EXPECT_EQ(gone, 0) << "the job is gone only once its process is reaped";

  advance(seconds(60));
  EXPECT_EQ(processes.signals.size(), 2u) << "SIGKILL is sent once";
  // Reaping runs the callback once and removes the job, so find then returns an empty result.
  table.childExited(pid, killedBy(SIGKILL));
  EXPECT_EQ(gone, 1);
  EXPECT_FALSE(table.find("stubborn"));
  advance(seconds(60));
  EXPECT_EQ(processes.spawns.size(), 1u) << "a booted-out job is never restarted";
}

// A second bootout of a job that is stopping sends no second SIGTERM, and both callbacks run on
// the single exit. The SIGKILL deadline is dropped.
TEST_F(JobTableTest, JobThatExitsOnSigtermIsForgottenWithoutSigkill) {
  ASSERT_TRUE(table.bootstrap(job("polite")));
  int firstGone = 0, secondGone = 0;
  ASSERT_TRUE(table.bootout("polite", [&] { ++firstGone; }));
  // A second bootout while it stops waits for the same exit.
  ASSERT_TRUE(table.bootout("polite", [&] { ++secondGone; }));
  EXPECT_EQ(processes.signals.size(), 1u);
  advance(seconds(1));
  exitNow(killedBy(SIGTERM));
  EXPECT_EQ(firstGone, 1);
  EXPECT_EQ(secondGone, 1);
  EXPECT_FALSE(table.nextDeadline()) << "no SIGKILL left pending";
  // The label is free again.
  EXPECT_TRUE(table.bootstrap(job("polite")));
}

// A job with no running process has nothing to signal, so its bootout completes inside the call,
// and any pending restart is cancelled.
TEST_F(JobTableTest, BootoutOfAJobThatIsNotRunningIsImmediate) {
  ASSERT_TRUE(table.bootstrap(job("idle", KeepAlive::Never, /*runAtLoad=*/false)));
  ASSERT_TRUE(table.bootstrap(job("throttled")));
  // Targets "throttled", because "idle" never spawned and so this is the last pid.
  exitNow(exitCode(1));  // now waiting out its throttle
  int gone = 0;
  EXPECT_TRUE(table.bootout("idle", [&] { ++gone; }));
  EXPECT_TRUE(table.bootout("throttled", [&] { ++gone; }));
  EXPECT_EQ(gone, 2);
  EXPECT_TRUE(processes.signals.empty());
  advance(seconds(30));
  EXPECT_EQ(processes.spawns.size(), 1u) << "the pending restart was dropped";
}

TEST_F(JobTableTest, BootoutOfAnUnknownLabelFailsAndNeverCompletes) {
  bool called = false;
  // An unknown label returns false, and the callback is never run, not even later.
  EXPECT_FALSE(table.bootout("nobody", [&] { called = true; }));
  EXPECT_FALSE(called);
}

TEST_F(JobTableTest, UnknownAndStalePidsAreIgnored) {
  ASSERT_TRUE(table.bootstrap(job("a")));
  pid_t first = processes.lastPid();
  // No job owns pid 4242, so the report changes nothing.
  table.childExited(4242, exitCode(1));
  EXPECT_EQ(table.find("a")->state, JobState::Running);
  table.childExited(first, exitCode(1));
  advance(seconds(10));
  ASSERT_EQ(processes.spawns.size(), 2u);
  // After the restart, the first pid is stale. Its exit must not touch the new process.
  table.childExited(first, exitCode(1));  // the old pid again
  EXPECT_EQ(table.find("a")->state, JobState::Running);
  EXPECT_EQ(table.find("a")->pid, processes.lastPid());
}

// A spawn that fails is recorded with its error code and a made-up wait status whose exit status
// is 78. The job then waits to restart. Even with a throttle of zero, retries come 1 s apart, at
// 0, 1, 2 and 3. Once spawning works again, the attempt at 4 runs and the error is reset to 0.
TEST_F(JobTableTest, ProgramThatCannotStartIsRetriedButNeverInATightLoop) {
  processes.failWith = ENOENT;
  JobSpec spec = job("missing");
  spec.throttleInterval = Duration::zero();
  ASSERT_TRUE(table.bootstrap(spec));
  auto info = table.find("missing");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->lastSpawnError, ENOENT);
  // lastWaitStatus is optional, so it must be present before it is read.
  ASSERT_TRUE(info->lastWaitStatus);
  EXPECT_EQ(WEXITSTATUS(*info->lastWaitStatus), 78);
  EXPECT_EQ(info->state, JobState::WaitingToRestart);

  advance(seconds(3));
  EXPECT_EQ(processes.spawnTimes(), (std::vector<double>{0, 1, 2, 3}));

  processes.failWith = 0;
  advance(seconds(1));
  EXPECT_EQ(table.find("missing")->state, JobState::Running);
  EXPECT_EQ(table.find("missing")->lastSpawnError, 0);
}

// A stopping job gives up its label, so a new job can load while the old one is still exiting. The
// old one keeps its own SIGKILL deadline at 20 s, and its exit completes only its own bootout.
// bootoutAll counts the retiring process too.
TEST_F(JobTableTest, ReloadingAStoppingJobStartsTheNewOneWhileTheOldOneFinishesStopping) {
  JobSpec spec = job("agent");
  spec.exitTimeout = seconds(20);
  ASSERT_TRUE(table.bootstrap(spec));
  const pid_t old = processes.lastPid();
  int oldGone = 0;
  ASSERT_TRUE(table.bootout("agent", [&] { ++oldGone; }));

  // The old process needs longer than a registration may wait.
  advance(seconds(2));
  ASSERT_TRUE(table.bootstrap(spec)) << "a stopping job no longer holds its label";
  const pid_t fresh = processes.lastPid();
  ASSERT_NE(fresh, old);
  EXPECT_DOUBLE_EQ(processes.spawns.back().at, 2.0);
  EXPECT_EQ(table.find("agent")->state, JobState::Running);
  EXPECT_EQ(table.find("agent")->pid, fresh);
  EXPECT_FALSE(table.bootstrap(spec)) << "a running one still does";

  // The old one keeps its own exit timeout, and only it is signalled.
  advance(seconds(18));
  ASSERT_EQ(processes.signals.size(), 2u);
  EXPECT_EQ(processes.signals[1].pid, old);
  EXPECT_EQ(processes.signals[1].signal, SIGKILL);
  EXPECT_DOUBLE_EQ(processes.signals[1].at, 20.0);
  EXPECT_EQ(oldGone, 0);
  table.childExited(old, killedBy(SIGKILL));
  EXPECT_EQ(oldGone, 1);
  EXPECT_EQ(table.find("agent")->pid, fresh) << "the old exit leaves the new job alone";
  EXPECT_EQ(table.find("agent")->state, JobState::Running);

  // Shutting down waits for a job still retiring, too.
  ASSERT_TRUE(table.bootout("agent", nullptr));
  ASSERT_TRUE(table.bootstrap(spec));
  const pid_t newest = processes.lastPid();
  int allGone = 0;
  // Here "newest" is running and "fresh" is still stopping. The callback fires only after both
  // have been reaped.
  table.bootoutAll([&] { ++allGone; });
  table.childExited(newest, killedBy(SIGTERM));
  EXPECT_EQ(allGone, 0);
  table.childExited(fresh, killedBy(SIGTERM));
  EXPECT_EQ(allGone, 1);
  EXPECT_TRUE(table.empty());
}

// On an empty table, bootoutAll calls its callback at once. Otherwise it sends SIGTERM only to
// jobs that have a process, and the callback runs after the last of them is reaped.
TEST_F(JobTableTest, BootoutAllCompletesOnceTheLastJobIsGone) {
  int allGone = 0;
  table.bootoutAll([&] { ++allGone; });
  EXPECT_EQ(allGone, 1) << "nothing loaded: done at once";

  ASSERT_TRUE(table.bootstrap(job("a")));
  pid_t a = processes.lastPid();
  ASSERT_TRUE(table.bootstrap(job("b")));
  pid_t b = processes.lastPid();
  ASSERT_TRUE(table.bootstrap(job("c", KeepAlive::Never, /*runAtLoad=*/false)));
  allGone = 0;
  table.bootoutAll([&] { ++allGone; });
  // Job c never started, so only a and b are signalled.
  EXPECT_EQ(processes.signals.size(), 2u);
  table.childExited(a, killedBy(SIGTERM));
  EXPECT_EQ(allGone, 0);
  table.childExited(b, exitCode(0));
  EXPECT_EQ(allGone, 1);
  EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace vw::launchd
