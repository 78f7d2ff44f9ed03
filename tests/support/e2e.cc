/*
 * Process and display helpers for end-to-end tests that run real programs. ChildGuard forks and
 * execs a child, owns its pid, caches its exit status once reaped and, on destruction or
 * reassignment, stops it with SIGTERM and then SIGKILL. XvfbDisplay starts a virtual X server,
 * learns the display number it picked through a pipe and owns the server through a ChildGuard.
 * waitUntil is the shared polling loop, and the remaining functions read files, capture command
 * output and read the environment.
 */
#include "support/e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vw::test {

// The child sets the extra environment, appends stdout and stderr to logPath when one is given and
// reads stdin from /dev/null; execv does no PATH search, so argv[0] must be a path, and a failed
// exec exits with 127.
ChildGuard ChildGuard::start(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env, const std::string& logPath) {
  ChildGuard guard;
  pid_t pid = fork();
  if (pid == 0) {
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (!logPath.empty()) {
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  guard.pid_ = pid;
  return guard;
}

// The source's pid is cleared so its destructor does not stop the child it handed over.
ChildGuard::ChildGuard(ChildGuard&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

ChildGuard& ChildGuard::operator=(ChildGuard&& other) noexcept {
  if (this != &other) {
    // Any child this guard already owns is stopped before it takes over the other one.
    stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

ChildGuard::~ChildGuard() { stop(); }

bool ChildGuard::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Exit code for a normal exit, 128 plus the signal otherwise, so a child killed by SIGTERM
    // (15) reports 143.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  // Zero means the child is still alive; an error from waitpid reports not running and leaves no
  // status.
  return r == 0;
}

std::optional<int> ChildGuard::waitForExit(std::chrono::milliseconds timeout) {
  waitUntil([&] { return !running(); }, timeout);
  return status_;
}

// Asks politely first and waits up to 3 s; only then does it force SIGKILL and block to reap, so
// no zombie is left behind.
void ChildGuard::stop() {
  if (pid_ <= 0) return;
  if (running()) {
    kill(pid_, SIGTERM);
    if (!waitForExit(std::chrono::milliseconds(3000))) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  pid_ = -1;
}

XvfbDisplay::XvfbDisplay() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // Xvfb is told the number of the pipe's write end, which the child keeps because the pipe is
    // not close-on-exec.
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x900x24", "-nolisten", "tcp",
           "-noreset", nullptr);
    _exit(127);
  }
  // The parent closes its write end so a read returns end of file if Xvfb dies without writing.
  close(fds[1]);
  server_ = ChildGuard::adopt(pid);
  // Xvfb writes the display number it chose once it accepts connections.
  // Bounded, so a server that never comes up fails the test instead of
  // hanging it.
  std::string number;
  char c;
  pollfd pfd{fds[0], POLLIN, 0};
  while (poll(&pfd, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // With no number read, name_ stays empty and screenshot() refuses to run.
  if (!number.empty()) name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() = default;

bool XvfbDisplay::screenshot(const std::string& pngPath) const {
  if (name_.empty()) return false;
  // Captures the root window with ImageMagick's import; the path is placed in single quotes inside
  // a shell command.
  std::string cmd = "DISPLAY=" + name_ + " import -window root '" + pngPath + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// The condition is checked before the deadline, so even a zero timeout checks once; between checks
// it sleeps 50 ms.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string runCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset and yields the fallback.
  return v && *v ? v : fallback;
}

}  // namespace vw::test
