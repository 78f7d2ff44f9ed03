/*
 * Starts child processes with posix_spawn and wraps each in a PosixChildProcess whose exit status
 * lives in a ChildExit shared with the runner's ChildReaper. spawn() opens what each standard
 * stream needs, records dup2 actions onto descriptors 0-2, closes every other descriptor in the
 * child, resets its signal state and builds argv and envp before a single posix_spawn call.
 * OwnedFds closes every parent-side descriptor when spawn() returns, except the read end of the
 * stdout pipe, which passes to the child object. That object collects the status under the
 * ChildExit mutex in isRunning, terminate and waitUntilExit.
 */
#include "linux/process/posix_process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

extern char** environ;

namespace vw {
namespace {

// Descriptors the parent opened for one spawn; closed when it is done.
class OwnedFds {
 public:
  ~OwnedFds() {
    for (int fd : fds_) ::close(fd);
  }
  // Keeps `fd` (moved above the standard three, so a dup2 onto 0-2 never
  // meets itself) and returns it; -1 stays -1.
  int keep(int fd) {
    if (fd < 0) return fd;
    if (fd < 3) {
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      // errno from fcntl is kept across the close so the caller's describe() reports the failed
      // duplication.
      const int error = errno;
      ::close(fd);
      errno = error;
      fd = moved;
      if (fd < 0) return -1;
    }
    fds_.push_back(fd);
    return fd;
  }
  // Stops owning `fd` (the caller takes it over).
  void release(int fd) { std::erase(fds_, fd); }

 private:
  std::vector<int> fds_;
};

std::string describe(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The child's environment: the parent's, with `extra` added or replacing.
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // An entry without '=' gives npos, so the whole entry counts as the name.
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Example: PATH in `extra` drops every PATH of the parent, and the new value is appended after
    // the inherited entries.
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// The pointers point into the buffers of `strings`, which must stay alive and unchanged until
// posix_spawn returns; the trailing nullptr ends the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

SpawnResult PosixProcessRunner::spawn(const SpawnOptions& options) {
  using Kind = Stdio::Kind;
  // A pipe is handled only for stdout and SameAsOut only for stderr; any other use is refused
  // before anything is opened.
  if (options.in.kind == Kind::Pipe || options.in.kind == Kind::SameAsOut ||
      options.out.kind == Kind::SameAsOut || options.err.kind == Kind::Pipe) {
    return {nullptr, "unsupported standard stream setup for " + options.executable};
  }

  OwnedFds owned;
  SpawnActions spawn;
  int stdoutPipe = -1;

  // Opens what one stream points to and arranges for it to become `target`.
  auto route = [&](const Stdio& stdio, int target) -> std::string {
    int fd = -1;
    switch (stdio.kind) {
      case Kind::Inherit:
        return {};
      case Kind::SameAsOut:  // stderr only: the very handle stdout uses
        // File actions run in order and stdout's dup2 is recorded before stderr's, so stderr gets
        // whatever stdout ends up as.
        posix_spawn_file_actions_adddup2(&spawn.actions, STDOUT_FILENO, STDERR_FILENO);
        return {};
      case Kind::Null:
        // Read-only for stdin, write-only for either output.
        fd = owned.keep(::open("/dev/null", (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (fd < 0) return describe("could not open /dev/null", errno);
        break;
      case Kind::File:
        fd = owned.keep(target == STDIN_FILENO
                            ? ::open(stdio.path.c_str(), O_RDONLY | O_CLOEXEC)
                            : ::open(stdio.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (fd < 0) return describe("could not open " + stdio.path, errno);
        break;
      case Kind::Pipe: {  // stdout only
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return describe("could not create a pipe", errno);
        // Both ends are close-on-exec; only the dup2 copy on descriptor 1 lacks the flag, so the
        // child sees the write end there alone.
        stdoutPipe = owned.keep(ends[0]);
        fd = owned.keep(ends[1]);
        if (stdoutPipe < 0 || fd < 0) return describe("could not create a pipe", errno);
        break;
      }
    }
    posix_spawn_file_actions_adddup2(&spawn.actions, fd, target);
    return {};
  };
  for (auto [stdio, target] : {std::pair{&options.in, STDIN_FILENO}, std::pair{&options.out, STDOUT_FILENO},
                               std::pair{&options.err, STDERR_FILENO}}) {
    // An early return lets the OwnedFds and SpawnActions destructors close and destroy whatever
    // was set up.
    if (std::string problem = route(*stdio, target); !problem.empty()) return {nullptr, problem};
  }
  // Nothing but the three standard streams reaches the child, whatever the
  // rest of the process left open without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session also gives the child its own process group, apart from the parent's terminal.
  if (options.detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&spawn.attributes, flags);

  std::vector<std::string> argStrings;
  // argv[0] is the executable path as given.
  argStrings.push_back(options.executable);
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStrings = childEnvironment(options.extraEnv);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, options.executable.c_str(), &spawn.actions, &spawn.attributes,
                                  argv.data(), envp.data());
  // posix_spawn returns an error number instead of setting errno, so it goes to describe()
  // directly.
  if (error != 0) return {nullptr, describe("could not launch " + options.executable, error)};

  // The write end stays in `owned` and is closed on return, so readAllStdout() sees end of file
  // once the child side closes stdout.
  owned.release(stdoutPipe);
  return {std::make_unique<PosixChildProcess>(pid, stdoutPipe, reaper_), {}};
}

PosixChildProcess::PosixChildProcess(pid_t pid, int stdoutPipe, std::shared_ptr<ChildReaper> reaper)
    : exit_(std::make_shared<ChildExit>(pid)), stdoutPipe_(stdoutPipe) {
  // Without a reaper the status is collected only by isRunning() or waitUntilExit().
  if (reaper) reaper->watch(exit_);
}

PosixChildProcess::~PosixChildProcess() {
  if (stdoutPipe_ >= 0) ::close(stdoutPipe_);
}

int PosixChildProcess::pid() const { return static_cast<int>(exit_->pid); }

bool PosixChildProcess::isRunning() {
  std::lock_guard lock(exit_->mutex);
  exit_->collectLocked();
  // A finished child is collected by the first call that notices it.
  return !exit_->status;
}

void PosixChildProcess::terminate() {
  std::lock_guard lock(exit_->mutex);
  exit_->collectLocked();
  // The check and the kill share one lock with collection, so a pid already collected, and
  // possibly reused, is never signalled.
  if (!exit_->status) ::kill(exit_->pid, SIGTERM);
}

std::string PosixChildProcess::readAllStdout() {
  std::lock_guard lock(readMutex_);
  // A second call returns empty, because the first one closed the pipe.
  if (stdoutPipe_ < 0) return {};
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(stdoutPipe_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Blocks until every write end is closed, then stops at end of file or a read error.
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(stdoutPipe_);
  stdoutPipe_ = -1;
  return out;
}

int PosixChildProcess::waitUntilExit() {
  for (;;) {
    {
      std::lock_guard lock(exit_->mutex);
      exit_->collectLocked();
      if (exit_->status) return *exit_->status;
    }
    // Block until it exits without collecting it, so the collection (and
    // with it the end of the process id's validity) happens under the lock,
    // here or in the reaper, which then has the status waiting for us.
    siginfo_t info{};
    // WNOWAIT leaves the child collectable and EINTR just loops; another failure, such as the pid
    // already being collected elsewhere, ends the wait below.
    if (::waitid(P_PID, static_cast<id_t>(exit_->pid), &info, WEXITED | WNOWAIT) != 0 && errno != EINTR) {
      std::lock_guard lock(exit_->mutex);
      exit_->collectLocked();
      // -1 marks a lost status, as ChildExit does elsewhere.
      if (!exit_->status) exit_->status = -1;
      return *exit_->status;
    }
  }
}

}  // namespace vw
