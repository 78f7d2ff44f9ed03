/*
 * Keeps a list of running applications in memory and plays out how each responds to quit requests.
 * terminate() looks up the app's quitsAfter under the mutex, then releases it before quitting at
 * once or posting a delayed quit on the executor. Every mutator that touches the app list or the
 * records takes the one mutex. Journal notes are written before the lock is taken, so a shared
 * journal sees requests in call order.
 */
#include "support/fake_workspace.h"

#include <algorithm>

namespace vw::test {

// Duplicate pids are not rejected; a later quit() removes every entry with that pid.
void FakeWorkspace::launch(int pid, std::string bundleIdentifier, std::optional<Duration> quitsAfter) {
  std::lock_guard lock(mutex_);
  apps_.push_back({pid, std::move(bundleIdentifier), quitsAfter});
}

bool FakeWorkspace::isRunning(int pid) const {
  std::lock_guard lock(mutex_);
  return std::any_of(apps_.begin(), apps_.end(), [&](const App& a) { return a.pid == pid; });
}

std::vector<FakeWorkspace::Opened> FakeWorkspace::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::string> FakeWorkspace::openedURLs() const {
  std::lock_guard lock(mutex_);
  return openedURLs_;
}

std::vector<MonoTime> FakeWorkspace::listTimes() const {
  std::lock_guard lock(mutex_);
  return listTimes_;
}

std::vector<RunningApplication> FakeWorkspace::runningApplications() {
  // The clock is read before the mutex is taken, so the clock is never called while this lock is
  // held.
  const MonoTime now = clock_.now();
  std::lock_guard lock(mutex_);
  listTimes_.push_back(now);
  std::vector<RunningApplication> out;
  for (auto& a : apps_) out.push_back({a.pid, a.bundleIdentifier});
  return out;
}

void FakeWorkspace::quit(int pid) {
  std::lock_guard lock(mutex_);
  // Removes every entry carrying the pid; an unknown pid is a no-op.
  std::erase_if(apps_, [&](const App& a) { return a.pid == pid; });
}

void FakeWorkspace::terminate(const RunningApplication& app) {
  // The request is journaled even when the pid is unknown or the app ignores it.
  note("quit app " + std::to_string(app.pid));
  std::optional<Duration> after;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(apps_.begin(), apps_.end(), [&](const App& a) { return a.pid == app.pid; });
    if (it == apps_.end()) return;
    after = it->quitsAfter;
  }
  // An absent quitsAfter means the app ignores polite requests, so it stays in the list.
  if (!after) return;
  // A zero delay quits synchronously, so isRunning() is false as soon as terminate() returns.
  if (*after == Duration::zero()) {
    quit(app.pid);
    return;
  }
  // The pid is copied because `app` may not outlive the delayed task; the task also captures
  // `this`, so the workspace must outlive pending executor work.
  const int pid = app.pid;
  executor_.postAfter(Queue::Default, *after, [this, pid] { quit(pid); });
}

void FakeWorkspace::forceTerminate(const RunningApplication& app) {
  note("force quit app " + std::to_string(app.pid));
  // Ignores quitsAfter, so even an app that ignores polite requests is removed.
  quit(app.pid);
}

void FakeWorkspace::openApplication(const std::string& path, bool activates,
                                    std::function<void(std::optional<std::string>)> completion) {
  note("open app " + path + (activates ? " activates=true" : " activates=false"));
  std::lock_guard lock(mutex_);
  // Only whether a completion was supplied is recorded; the completion itself is not called here.
  opened_.push_back({path, activates, static_cast<bool>(completion)});
}

void FakeWorkspace::openURL(const std::string& url) {
  std::lock_guard lock(mutex_);
  // Unlike the other requests, opened URLs are not written to the journal.
  openedURLs_.push_back(url);
}

}  // namespace vw::test
