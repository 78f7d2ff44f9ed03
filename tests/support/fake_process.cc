/*
 * Implements the process fakes. FakeProcessRunner::spawn records each request and looks up the
 * script for the executable. It then either returns an error or builds a FakeChild that is shared
 * between the runner's list and a FakeChildProcess handle returned to the caller. The handle reads
 * and changes the child's private state through friendship, under the child's mutex.
 * FakeProcessTable keeps a pid-to-path map and a list of sent signals, and runs an optional hook
 * after each signal.
 */
#include "support/fake_process.h"

namespace vw::test {

bool FakeChild::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool FakeChild::terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

std::vector<std::string> FakeChild::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeChild::exit() {
  std::lock_guard lock(mutex_);
  running_ = false;
}

// The handle the code under test owns.
class FakeChildProcess : public ChildProcess {
 public:
  FakeChildProcess(std::shared_ptr<FakeChild> child, Journal* journal)
      : child_(std::move(child)), journal_(journal) {}

  int pid() const override { return child_->pid; }
  bool isRunning() override {
    std::lock_guard lock(child_->mutex_);
    return child_->running_;
  }
  // Every call is recorded. Only a call on a running child marks it terminated, sets exit code 143
  // (128 plus SIGTERM's 15) and runs the hook; a call on an exited child does nothing more.
  void terminate() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(child_->mutex_);
      child_->calls_.push_back("terminate");
      if (!child_->running_) return;
      child_->running_ = false;
      child_->terminated_ = true;
      child_->exitCode_ = 128 + 15;
      hook = child_->onTerminate_;
    }
    // The journal entry and the hook run after the lock is released, so the hook may query or call
    // back into this child without deadlocking.
    if (journal_) journal_->add("terminate " + std::to_string(child_->pid));
    if (hook) hook();
  }
  std::string readAllStdout() override {
    std::lock_guard lock(child_->mutex_);
    child_->calls_.push_back("readAllStdout");
    // Output is handed over only when stdout was requested as a pipe; otherwise the caller gets an
    // empty string.
    return child_->options.out.kind == Stdio::Kind::Pipe ? child_->stdout_ : std::string();
  }
  // Never blocks: it marks the child exited and returns the stored code, which is the scripted
  // code unless terminate set 143.
  int waitUntilExit() override {
    std::lock_guard lock(child_->mutex_);
    child_->calls_.push_back("waitUntilExit");
    // A child that would run for ever is not waited for in a unit test.
    child_->running_ = false;
    return child_->exitCode_;
  }

 private:
  std::shared_ptr<FakeChild> child_;
  Journal* journal_;
};

void FakeProcessRunner::script(const std::string& executable, Script script) {
  std::lock_guard lock(mutex_);
  scripts_[executable] = std::move(script);
}

void FakeProcessRunner::exits(const std::string& executable, int exitCode, std::string stdoutText) {
  script(executable, [=](const SpawnOptions&) {
    Outcome o;
    o.exitCode = exitCode;
    o.stdoutText = stdoutText;
    return o;
  });
}

void FakeProcessRunner::fails(const std::string& executable, std::string error) {
  script(executable, [=](const SpawnOptions&) {
    Outcome o;
    o.error = error;
    return o;
  });
}

void FakeProcessRunner::runs(const std::string& executable) {
  script(executable, [](const SpawnOptions&) {
    Outcome o;
    o.keepsRunning = true;
    return o;
  });
}

std::vector<std::shared_ptr<FakeChild>> FakeProcessRunner::children() const {
  std::lock_guard lock(mutex_);
  return children_;
}

std::vector<std::shared_ptr<FakeChild>> FakeProcessRunner::childrenOf(const std::string& executable) const {
  std::vector<std::shared_ptr<FakeChild>> out;
  for (auto& c : children())
    if (c->options.executable == executable) out.push_back(c);
  return out;
}

std::vector<SpawnOptions> FakeProcessRunner::spawnRequests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::vector<std::string>> FakeProcessRunner::argsOf(const std::string& executable) const {
  std::vector<std::vector<std::string>> out;
  for (auto& r : spawnRequests())
    if (r.executable == executable) out.push_back(r.args);
  return out;
}

// The request is recorded and journalled before the script is consulted, so spawnRequests and
// argsOf also include spawns that then fail.
SpawnResult FakeProcessRunner::spawn(const SpawnOptions& options) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(options);
    if (auto it = scripts_.find(options.executable); it != scripts_.end()) script = it->second;
  }
  if (journal_) {
    std::string event = "spawn " + options.executable;
    for (auto& a : options.args) event += " " + a;
    journal_->add(event);
  }
  if (!script) return {nullptr, "The file \"" + options.executable + "\" doesn't exist."};
  // The script runs without the runner's lock, so it may call script or other runner methods.
  Outcome outcome = script(options);
  if (outcome.error) return {nullptr, *outcome.error};

  // The child's fields are written without its mutex because no other thread can reach it until it
  // is added to children_ under the runner's lock.
  auto child = std::make_shared<FakeChild>();
  child->options = options;
  child->running_ = outcome.keepsRunning;
  child->exitCode_ = outcome.exitCode;
  child->stdout_ = outcome.stdoutText;
  child->onTerminate_ = outcome.onTerminate;
  {
    std::lock_guard lock(mutex_);
    // A scripted pid leaves the counter alone; otherwise pids are handed out from 5000 upward, one
    // per such child.
    child->pid = outcome.pid ? *outcome.pid : nextPid_++;
    children_.push_back(child);
  }
  return {std::make_unique<FakeChildProcess>(child, journal_), {}};
}

void FakeProcessTable::setProcess(int pid, std::string executablePath) {
  std::lock_guard lock(mutex_);
  paths_[pid] = std::move(executablePath);
}

void FakeProcessTable::removeProcess(int pid) {
  std::lock_guard lock(mutex_);
  paths_.erase(pid);
}

void FakeProcessTable::setUid(unsigned uid) {
  std::lock_guard lock(mutex_);
  uid_ = uid;
}

void FakeProcessTable::onSignal(std::function<void(int, int)> hook) {
  std::lock_guard lock(mutex_);
  onSignal_ = std::move(hook);
}

std::vector<std::pair<int, int>> FakeProcessTable::signals() const {
  std::lock_guard lock(mutex_);
  return signals_;
}

std::optional<std::string> FakeProcessTable::executablePath(int pid) const {
  std::lock_guard lock(mutex_);
  auto it = paths_.find(pid);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

// Each signal is recorded, even for a pid not in the table. The hook then runs outside the lock,
// so it may call removeProcess or setProcess.
void FakeProcessTable::sendSignal(int pid, int signal) {
  std::function<void(int, int)> hook;
  {
    std::lock_guard lock(mutex_);
    signals_.emplace_back(pid, signal);
    hook = onSignal_;
  }
  if (journal_) journal_->add("signal " + std::to_string(pid) + " " + std::to_string(signal));
  if (hook) hook(pid, signal);
}

unsigned FakeProcessTable::currentUid() const {
  std::lock_guard lock(mutex_);
  return uid_;
}

}  // namespace vw::test
