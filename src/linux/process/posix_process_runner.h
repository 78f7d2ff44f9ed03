#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/process.h"

namespace vw {

// Child processes through posix_spawn. The child gets only the three
// standard streams (every other descriptor is closed before it runs), default
// signal dispositions and an empty signal mask whatever the parent ignores or
// blocks, and the parent's environment with `extraEnv` applied. A file that
// cannot be started (missing, not executable, not a program) or a stream file
// that cannot be opened comes back as SpawnResult::error; nothing is started.
class PosixProcessRunner final : public ProcessRunner {
 public:
  // ProcessRunner:
  SpawnResult spawn(const SpawnOptions& options) override;
};

// A child started by PosixProcessRunner. Its exit status is collected once
// (by isRunning() or waitUntilExit()) and remembered; after that, terminate()
// sends nothing, so a recycled process id is never signalled. Safe to use
// from several threads at once.
class PosixChildProcess final : public ChildProcess {
 public:
  PosixChildProcess(pid_t pid, int stdoutPipe);
  ~PosixChildProcess() override;  // closes the pipe; never kills or waits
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
};

}  // namespace vw
