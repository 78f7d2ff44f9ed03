/*
 * Carries each job through its states: bootstrap stores a spec and spawns it when it starts at
 * load; a reaped child or failed spawn goes to exited, which idles the job, respawns it, or parks
 * it in WaitingToRestart until its throttle passes; bootout sends SIGTERM and sets a kill
 * deadline. runDue acts on restart and kill times, and nextDeadline tells the owner when to call
 * it. A stopping job displaced by a new load of its label moves to retiring_, where reaping and
 * SIGKILL still reach it. Completions wait on a job and run once it is removed.
 */
#include "launchd/job_table.h"

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace vw::launchd {
namespace {

// launchd's exit status for a job whose program could not be started
// (EX_CONFIG), so a spawn failure reads like an exit everywhere else.
constexpr int kSpawnFailedExitCode = 78;
// The shortest wait before retrying a program that could not be started, applied even when a job's
// throttle interval is zero.
constexpr Duration kMinimumSpawnRetry = std::chrono::seconds(1);

bool exitedSuccessfully(int waitStatus) { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }

}  // namespace

std::string describeWaitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exited with " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    // strsignal can return null, and then the name is left out.
    const char* name = strsignal(sig);
    return "killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
  }
  // Neither exited nor signalled, such as a stopped child, so the raw status is shown.
  return "stopped (status " + std::to_string(waitStatus) + ")";
}

// Death by a signal is not a successful exit: after a SIGKILL an UntilSuccess job restarts and a
// WhileSuccessful one does not.
bool restartsAfter(KeepAlive keepAlive, int waitStatus) {
  switch (keepAlive) {
    case KeepAlive::Never:
      return false;
    case KeepAlive::Always:
      return true;
    case KeepAlive::UntilSuccess:
      return !exitedSuccessfully(waitStatus);
    case KeepAlive::WhileSuccessful:
      return exitedSuccessfully(waitStatus);
  }
  // Reached only for a value outside the enum.
  return false;
}

JobTable::JobTable(ProcessControl& processes, const Clock& clock, Logger log)
    : processes_(processes), clock_(clock), log_(std::move(log)) {}

JobTable::~JobTable() = default;

void JobTable::log(const std::string& text) const {
  if (log_) log_(text);
}

bool JobTable::bootstrap(JobSpec spec) {
  if (auto it = jobs_.find(spec.label); it != jobs_.end()) {
    // Idle, running and waiting jobs keep their label; only a Stopping job may be replaced.
    if (it->second.state != JobState::Stopping) return false;
    // A registration that replaces a job must not wait out the old process's
    // exit (up to its exit timeout): the old one finishes stopping aside.
    log("retiring " + it->first + " (pid " + std::to_string(it->second.pid) + ")");
    // Moved whole, with its pid, kill deadline and completions, so childExited and runDue still
    // find it.
    retiring_.push_back(std::move(it->second));
    jobs_.erase(it);
  }
  // Copied because spec is moved into the table entry next.
  std::string label = spec.label;
  Job& job = jobs_[label];
  job.spec = std::move(spec);
  log("loaded " + label + " from " + job.spec.plistPath);
  if (job.spec.startsAtLoad()) spawn(job);
  return true;
}

void JobTable::spawn(Job& job) {
  MonoTime now = clock_.now();
  // Stamped and counted before the attempt, so a failed spawn also counts as a run and throttles
  // the next one.
  job.lastSpawn = now;
  ++job.runs;
  ProcessControl::Spawned spawned = processes_.spawn(job.spec);
  if (spawned.pid <= 0) {
    job.lastSpawnError = spawned.error;
    log("could not start " + job.spec.label + " (" + job.spec.program + "): " + std::strerror(spawned.error));
    // A failed start is treated as exit status 78: Never and WhileSuccessful jobs go idle, Always
    // and UntilSuccess jobs wait at least a second.
    exited(job, W_EXITCODE(kSpawnFailedExitCode, 0), /*spawnFailed=*/true);
    return;
  }
  job.lastSpawnError = 0;
  job.state = JobState::Running;
  job.pid = spawned.pid;
  log("started " + job.spec.label + " as pid " + std::to_string(spawned.pid));
}

void JobTable::exited(Job& job, int waitStatus, bool spawnFailed) {
  job.pid = -1;
  job.lastWaitStatus = waitStatus;
  if (!restartsAfter(job.spec.keepAlive, waitStatus)) {
    job.state = JobState::Idle;
    return;
  }
  MonoTime now = clock_.now();
  Duration throttle = job.spec.throttleInterval;
  // A program that cannot be started fails without taking any time, so even a
  // job with no throttle must not be retried in a tight loop.
  if (spawnFailed) throttle = std::max(throttle, kMinimumSpawnRetry);
  // With a 10 s throttle, a job spawned at t=100 that exits at t=103 gets earliest 110 and waits 7
  // s; exiting at t=115 it restarts at once. After a failed spawn it always waits, here until 110.
  MonoTime earliest = job.lastSpawn ? *job.lastSpawn + throttle : now;
  if (earliest <= now && !spawnFailed) {
    spawn(job);
    return;
  }
  job.state = JobState::WaitingToRestart;
  job.restartAt = earliest;
  log("throttling " + job.spec.label + ": restart in " + std::to_string(toSeconds(earliest - now)) + " s");
}

void JobTable::childExited(pid_t pid, int waitStatus) {
  if (auto old =
          std::find_if(retiring_.begin(), retiring_.end(), [pid](const Job& j) { return j.pid == pid; });
      old != retiring_.end()) {
    log(old->spec.label + " (pid " + std::to_string(pid) + ", retired) " + describeWaitStatus(waitStatus));
    // Moved out before the erase and run after it, so the completions see the retired job gone.
    std::vector<Done> waiters = std::move(old->whenGone);
    retiring_.erase(old);
    for (auto& done : waiters) done();
    return;
  }
  // Only a running or stopping job can own a reaped pid; a pid matching neither list, such as an
  // unrelated child, is ignored.
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [pid](const auto& entry) {
    return entry.second.pid == pid &&
           (entry.second.state == JobState::Running || entry.second.state == JobState::Stopping);
  });
  if (it == jobs_.end()) return;
  Job& job = it->second;
  log(job.spec.label + " (pid " + std::to_string(pid) + ") " + describeWaitStatus(waitStatus));
  // A stopping job is never restarted, whatever its status or KeepAlive; its reaping forgets it
  // and runs its completions.
  if (job.state == JobState::Stopping) {
    job.pid = -1;
    job.lastWaitStatus = waitStatus;
    forget(it->first);
    return;
  }
  exited(job, waitStatus, /*spawnFailed=*/false);
}

bool JobTable::bootout(const std::string& label, Done gone) {
  auto it = jobs_.find(label);
  if (it == jobs_.end()) return false;
  Job& job = it->second;
  // Queued before the switch, so for an idle or waiting job it runs inside forget, before bootout
  // returns.
  if (gone) job.whenGone.push_back(std::move(gone));
  switch (job.state) {
    case JobState::Idle:
    // A job waiting out its throttle has no process, and forgetting it cancels the restart.
    case JobState::WaitingToRestart:
      forget(label);
      break;
    case JobState::Running:
      job.state = JobState::Stopping;
      // runDue sends SIGKILL once killAt has passed, 20 s after this SIGTERM with the default exit
      // timeout.
      job.killAt = clock_.now() + job.spec.exitTimeout;
      job.killed = false;
      log("stopping " + label + " (pid " + std::to_string(job.pid) + ")");
      processes_.signalJob(job.pid, SIGTERM);
      break;
    case JobState::Stopping:
      break;  // already on its way out; the completion joins the others
  }
  return true;
}

void JobTable::bootoutAll(Done allGone) {
  std::vector<std::string> labels;
  // Labels are copied first because bootout can erase map entries during the loop.
  for (const auto& entry : jobs_) labels.push_back(entry.first);
  if (labels.empty() && retiring_.empty()) {
    if (allGone) allGone();
    return;
  }
  // One count per loaded and per retiring job: with two loaded and one retiring it starts at 3,
  // and allGone runs on the third completion. The counter and callback are shared because each
  // copy of oneGone sits in a different job's queue.
  auto remaining = std::make_shared<size_t>(labels.size() + retiring_.size());
  auto done = std::make_shared<Done>(std::move(allGone));
  auto oneGone = [remaining, done] {
    if (--*remaining == 0 && *done) (*done)();
  };
  // Retiring jobs are already stopping, so they only need the completion and finish when reaped.
  for (Job& old : retiring_) old.whenGone.push_back(oneGone);
  for (const auto& label : labels) bootout(label, oneGone);
}

void JobTable::forget(std::string label) {
  auto it = jobs_.find(label);
  if (it == jobs_.end()) return;
  // Moved out before the erase, which destroys the Job and its queue.
  std::vector<Done> waiters = std::move(it->second.whenGone);
  jobs_.erase(it);
  log("removed " + label);
  // After the erase, so a completion sees the table without the job.
  for (auto& done : waiters) done();
}

void JobTable::runDue() {
  MonoTime now = clock_.now();
  // Collect first: spawning or signalling must not disturb the iteration.
  std::vector<std::string> restart;
  for (auto& [label, job] : jobs_) {
    // Restarts are only collected here and started after the loop; overdue kills are sent in the
    // same pass.
    if (job.state == JobState::WaitingToRestart && job.restartAt <= now) restart.push_back(label);
    killIfOverdue(label, job, now);
  }
  for (Job& old : retiring_) killIfOverdue(old.spec.label, old, now);
  for (const auto& label : restart) {
    // Looked up again, since by now the label may no longer name a waiting job.
    auto it = jobs_.find(label);
    if (it != jobs_.end() && it->second.state == JobState::WaitingToRestart) spawn(it->second);
  }
}

void JobTable::killIfOverdue(const std::string& label, Job& job, MonoTime now) {
  // At most one SIGKILL per stop: killed stays set until the job is reaped and removed.
  if (job.state != JobState::Stopping || job.killed || job.killAt > now) return;
  job.killed = true;
  log(label + " did not exit in time; sending SIGKILL");
  processes_.signalJob(job.pid, SIGKILL);
}

// Empty when nothing timed is pending; a job already sent SIGKILL adds no deadline, since only its
// reaping is awaited.
std::optional<MonoTime> JobTable::nextDeadline() const {
  std::optional<MonoTime> next;
  auto consider = [&next](MonoTime t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [label, job] : jobs_) {
    if (job.state == JobState::WaitingToRestart) consider(job.restartAt);
    if (job.state == JobState::Stopping && !job.killed) consider(job.killAt);
  }
  for (const Job& old : retiring_) {
    if (!old.killed) consider(old.killAt);
  }
  return next;
}

JobInfo JobTable::info(const Job& job) const {
  JobInfo out;
  out.spec = job.spec;
  out.state = job.state;
  out.pid = job.pid;
  out.runs = job.runs;
  out.lastWaitStatus = job.lastWaitStatus;
  out.lastSpawnError = job.lastSpawnError;
  if (job.state == JobState::WaitingToRestart) {
    // Clamped so a restart that is overdue but not yet run by runDue shows 0 rather than a
    // negative time.
    out.restartIn = std::max(Duration::zero(), job.restartAt - clock_.now());
  }
  return out;
}

std::optional<JobInfo> JobTable::find(const std::string& label) const {
  auto it = jobs_.find(label);
  if (it == jobs_.end()) return std::nullopt;
  return info(it->second);
}

// In label order, as the map keeps them; retiring jobs are not listed.
std::vector<JobInfo> JobTable::jobs() const {
  std::vector<JobInfo> out;
  for (const auto& entry : jobs_) out.push_back(info(entry.second));
  return out;
}

}  // namespace vw::launchd
