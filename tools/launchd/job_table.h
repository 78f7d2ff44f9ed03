#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launchd/job_definition.h"
#include "platform/clock.h"

namespace vw::launchd {

// Starting and signalling job processes; the daemon uses real processes,
// tests a recording fake.
class ProcessControl {
 public:
  struct Spawned {
    pid_t pid = -1;
    int error = 0;  // errno when the program could not be started
  };
  virtual ~ProcessControl() = default;
  // Starts the job's program as the leader of a new session.
  virtual Spawned spawn(const JobSpec& job) = 0;
  // Sends `signal` to the job's process group (the job and what it started).
  virtual void signalJob(pid_t pid, int signal) = 0;
};

enum class JobState { Idle, Running, WaitingToRestart, Stopping };

// What `print` shows of one job.
struct JobInfo {
  JobSpec spec;
  JobState state = JobState::Idle;
  pid_t pid = -1;
  int runs = 0;
  std::optional<int> lastWaitStatus;  // as waitpid() reported it
  int lastSpawnError = 0;
  std::optional<Duration> restartIn;  // while waiting out the throttle
};

// The jobs of one user's domain and their lifecycle, without any I/O of its
// own: processes go through ProcessControl, time comes from the Clock, and the
// owner calls runDue() at nextDeadline() and childExited() when it reaps a
// child. That keeps the throttle and the stop timeout testable in virtual time.
//
// Guarantees:
//  - a job is never spawned sooner than its throttle interval after its
//    previous spawn (launchd's ThrottleInterval, 10 s by default);
//  - a job that is booted out is not restarted; it gets SIGTERM, then SIGKILL
//    once its exit timeout has passed, and is forgotten when its process has
//    been reaped;
//  - every completion handed to bootout()/bootoutAll() runs exactly once, after
//    the job is gone;
//  - a job that is stopping no longer holds its label: loading a job of the
//    same label retires the old one, whose process still gets its SIGKILL at
//    the timeout and whose completions still run once it is reaped, while the
//    new one starts at once.
// Not thread-safe: one event loop owns it.
class JobTable {
 public:
  using Done = std::function<void()>;
  using Logger = std::function<void(const std::string&)>;

  JobTable(ProcessControl& processes, const Clock& clock, Logger log = {});
  ~JobTable();
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  // Loads a job and starts it when it starts at load. False when a job with
  // that label is loaded and not on its way out.
  bool bootstrap(JobSpec job);
  // Stops and forgets a job; `gone` runs once it is. False (and `gone` never
  // runs) when no job has that label.
  bool bootout(const std::string& label, Done gone);
  // Stops every job; `allGone` runs once none is left.
  void bootoutAll(Done allGone);

  // A child was reaped. Unknown pids are ignored.
  void childExited(pid_t pid, int waitStatus);
  // Does whatever is due now: throttled restarts, SIGKILLs after the timeout.
  void runDue();
  // When runDue() next has something to do.
  std::optional<MonoTime> nextDeadline() const;

  std::optional<JobInfo> find(const std::string& label) const;
  std::vector<JobInfo> jobs() const;
  bool empty() const { return jobs_.empty() && retiring_.empty(); }

 private:
  struct Job {
    JobSpec spec;
    JobState state = JobState::Idle;
    pid_t pid = -1;
    int runs = 0;
    std::optional<MonoTime> lastSpawn;
    std::optional<int> lastWaitStatus;
    int lastSpawnError = 0;
    MonoTime restartAt{};  // WaitingToRestart
    MonoTime killAt{};     // Stopping
    bool killed = false;   // SIGKILL sent
    std::vector<Done> whenGone;
  };

  void spawn(Job& job);
  // SIGKILL for a stopping job whose exit timeout has passed.
  void killIfOverdue(const std::string& label, Job& job, MonoTime now);
  void exited(Job& job, int waitStatus, bool spawnFailed);
  // By value: callers pass the map's own key, which the erase frees.
  void forget(std::string label);
  JobInfo info(const Job& job) const;
  void log(const std::string& text) const;

  ProcessControl& processes_;
  const Clock& clock_;
  Logger log_;
  std::map<std::string, Job> jobs_;
  // Stopping jobs whose label a newer job took; gone once reaped.
  std::vector<Job> retiring_;
};

// The text launchd's exit-status line would show ("exited with 3",
// "killed by signal 9 (Killed)").
std::string describeWaitStatus(int waitStatus);

// Whether a job with this keep-alive setting is started again after exiting
// with `waitStatus`.
bool restartsAfter(KeepAlive keepAlive, int waitStatus);

}  // namespace vw::launchd
