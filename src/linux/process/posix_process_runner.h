#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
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
// No child is left a zombie: this runner's ChildReaper collects every child's
// exit status the moment it exits, whether its ChildProcess is still held
// (a session helper that died on its own) or was dropped, and may outlive the
// runner itself. The holder still reads the status from its ChildProcess.
class PosixProcessRunner final : public ProcessRunner {
 public:
  // ProcessRunner:
  SpawnResult spawn(const SpawnOptions& options) override;

 private:
  std::shared_ptr<ChildReaper> reaper_ = std::make_shared<ChildReaper>();
};

// A child started by PosixProcessRunner. Its exit status is collected once
// (by the reaper, isRunning() or waitUntilExit()) and remembered; after that,
// terminate() sends nothing, so a recycled process id is never signalled.
// Safe to use from several threads at once.
class PosixChildProcess final : public ChildProcess {
 public:
  // `reaper` (may be null) collects the child's status when it exits.
  PosixChildProcess(pid_t pid, int stdoutPipe, std::shared_ptr<ChildReaper> reaper = nullptr);
  // Closes the pipe; never kills or blocks.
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
  const std::shared_ptr<ChildExit> exit_;
  std::mutex readMutex_;
  int stdoutPipe_;
};

}  // namespace vw
