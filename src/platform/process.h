#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vw {

// Where one of a child's standard streams goes.
struct Stdio {
  enum class Kind {
    Inherit,    // the parent's own stream
    Null,       // the null device (a separate handle per stream)
    File,       // `path`, opened for writing at its end (created if missing)
    Pipe,       // a pipe the parent reads (stdout only)
    SameAsOut,  // stderr only: the very handle used for stdout
  };
  Kind kind = Kind::Inherit;
  std::string path;

  static Stdio inherit() { return {}; }
  static Stdio null() { return {Kind::Null, {}}; }
  static Stdio file(std::string p) { return {Kind::File, std::move(p)}; }
  static Stdio pipe() { return {Kind::Pipe, {}}; }
  static Stdio sameAsOut() { return {Kind::SameAsOut, {}}; }
};

struct SpawnOptions {
  std::string executable;          // absolute path, run as is
  std::vector<std::string> args;   // without argv[0]
  Stdio in, out, err;
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> extraEnv;
  // Start in a new session so the child outlives its parent's process group.
  bool detached = false;
};

// A started child process (NSTask).
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;  // never kills or waits
  virtual int pid() const = 0;
  virtual bool isRunning() = 0;
  virtual void terminate() = 0;       // SIGTERM
  // Reads the stdout pipe to its end (Pipe only; "" otherwise).
  virtual std::string readAllStdout() = 0;
  // Waits for exit; the exit status, or 128 + signal for a signalled child.
  virtual int waitUntilExit() = 0;
};
using ChildProcessPtr = std::unique_ptr<ChildProcess>;

struct SpawnResult {
  ChildProcessPtr process;  // set on success
  std::string error;        // textual description on failure
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual SpawnResult spawn(const SpawnOptions& options) = 0;
};

// Facts about processes by id, and signals (proc_pidpath, kill, getpid, getuid).
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The executable path of `pid` read into a 4096-byte zeroed buffer, up to
  // the first zero byte, invalid UTF-8 repaired; absent when unreadable.
  virtual std::optional<std::string> executablePath(int pid) const = 0;
  virtual void sendSignal(int pid, int signal) = 0;
  virtual int currentPid() const = 0;
  virtual unsigned currentUid() const = 0;
};

}  // namespace vw
