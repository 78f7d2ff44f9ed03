#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/journal.h"

namespace vw::test {

// What happened to one child of the FakeProcessRunner, shared between the
// child object the code under test owns and the test. Thread-safe.
class FakeChild {
 public:
  SpawnOptions options;
  int pid = 0;

  bool running() const;
  bool terminated() const;
  // "readAllStdout", "waitUntilExit", "terminate", in the order called.
  std::vector<std::string> calls() const;
  // Makes the child exit (isRunning() turns false).
  void exit();

 private:
  friend class FakeProcessRunner;
  friend class FakeChildProcess;
  mutable std::mutex mutex_;
  bool running_ = false;
  bool terminated_ = false;
  int exitCode_ = 0;
  std::string stdout_;
  std::vector<std::string> calls_;
  std::function<void()> onTerminate_;
};

// A recording process runner whose children the test scripts per executable
// path. A child either fails to start with an error, or starts and then has
// exited (with a code and output) or keeps running until terminated.
// Executables without a script fail to start. Thread-safe.
//
// Journal events: "spawn EXECUTABLE ARG...", "terminate PID".
class FakeProcessRunner : public ProcessRunner {
 public:
  struct Outcome {
    std::optional<std::string> error;  // set: the spawn fails with it
    int exitCode = 0;
    std::string stdoutText;
    bool keepsRunning = false;
    std::optional<int> pid;             // else the next free fake pid
    std::function<void()> onTerminate;  // runs when the child is terminated
  };
  using Script = std::function<Outcome(const SpawnOptions&)>;

  explicit FakeProcessRunner(Journal* journal = nullptr) : journal_(journal) {}

  void script(const std::string& executable, Script script);
  // A tool that runs to completion with `exitCode` and prints `stdoutText`.
  void exits(const std::string& executable, int exitCode, std::string stdoutText = {});
  void fails(const std::string& executable, std::string error);
  // A program that keeps running until it is terminated.
  void runs(const std::string& executable);

  std::vector<std::shared_ptr<FakeChild>> children() const;
  std::vector<std::shared_ptr<FakeChild>> childrenOf(const std::string& executable) const;
  // Every spawn asked for, started or not.
  std::vector<SpawnOptions> spawnRequests() const;
  // Argument lists of the spawns of `executable`.
  std::vector<std::vector<std::string>> argsOf(const std::string& executable) const;

  // ProcessRunner:
  SpawnResult spawn(const SpawnOptions& options) override;

 private:
  Journal* journal_;
  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::vector<SpawnOptions> requests_;
  std::vector<std::shared_ptr<FakeChild>> children_;
  int nextPid_ = 5000;
};

// Processes by id: their executable paths, the signals sent to them and the
// current user id. Thread-safe.
//
// Journal event: "signal PID SIGNAL".
class FakeProcessTable : public ProcessTable {
 public:
  explicit FakeProcessTable(Journal* journal = nullptr) : journal_(journal) {}

  void setProcess(int pid, std::string executablePath);
  void removeProcess(int pid);
  void setUid(unsigned uid);
  // Runs after a signal is recorded (for example to take a helper down).
  void onSignal(std::function<void(int pid, int signal)> hook);
  std::vector<std::pair<int, int>> signals() const;

  // ProcessTable:
  std::optional<std::string> executablePath(int pid) const override;
  void sendSignal(int pid, int signal) override;
  int currentPid() const override { return 100; }
  unsigned currentUid() const override;

 private:
  Journal* journal_;
  mutable std::mutex mutex_;
  std::map<int, std::string> paths_;
  std::vector<std::pair<int, int>> signals_;
  std::function<void(int, int)> onSignal_;
  unsigned uid_ = 501;
};

}  // namespace vw::test
