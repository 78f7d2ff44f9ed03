#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "linux/process/child_reaper.h"
#include "platform/process.h"

namespace vw {

// Child processes through posix_spawn. The child gets only the three
// standard streams (every other descriptor is closed before it runs), default
// signal dispositions and an empty signal mask whatever the parent ignores or
// blocks, and the parent's environment with `extraEnv` applied. A file that
// cannot be started (missing, not executable, not a program) or a stream file
// that cannot be opened comes back as SpawnResult::error; nothing is started.
//
// No child is left a zombie: one whose ChildProcess is dropped before its
// exit status was collected is reaped by this runner's ChildReaper once it
// exits, which may be after the runner itself is gone.
class PosixProcessRunner final : public ProcessRunner {
 public:
  // ProcessRunner:
  SpawnResult spawn(const SpawnOptions& options) override;

 private:
  std::shared_ptr<ChildReaper> reaper_ = std::make_shared<ChildReaper>();
};

// A child started by PosixProcessRunner. Its exit status is collected once
// (by isRunning() or waitUntilExit()) and remembered; after that, terminate()
// sends nothing, so a recycled process id is never signalled. Safe to use
// from several threads at once.
class PosixChildProcess final : public ChildProcess {
 public:
  // `reaper` (may be null) takes the child over if this object goes first.
  PosixChildProcess(pid_t pid, int stdoutPipe, std::shared_ptr<ChildReaper> reaper = nullptr);
  // Closes the pipe; never kills or blocks. A child whose status was not
  // collected yet goes to the reaper.
  ~PosixChildProcess() override;
  PosixChildProcess(const PosixChildProcess&) = delete;
  PosixChildProcess& operator=(const PosixChildProcess&) = delete;

  // ChildProcess:
  int pid() const override;
  bool isRunning() override;
  void terminate() override;
  std::string readAllStdout() override;
  int waitUntilExit() override;

 private:
  void collectLocked();

  const pid_t pid_;
  std::mutex mutex_;
  std::optional<int> status_;  // exit status, 128 + signal, or -1 if lost
  std::mutex readMutex_;
  int stdoutPipe_;
  std::shared_ptr<ChildReaper> reaper_;
};

}  // namespace vw
