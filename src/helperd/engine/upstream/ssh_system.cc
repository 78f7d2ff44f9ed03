/*
 * Runs the helper's executor on an Asio io_context and does the Linux process work behind the ssh
 * tunnels. The executor puts plain tasks, one-shot delayed tasks and repeating timers onto that
 * one io_context. start forks ssh with standard error on a pipe, which a ChildReader reads line by
 * line on the event loop, reaping the child when the pipe closes. The SshChild it returns sends
 * SIGTERM only while the child is unreaped. addKnownHostKey moves the blocking runs of ssh -G,
 * ssh-keyscan and ssh-keygen, each done through runTool with a 30 s bound, onto BlockingWork, and
 * hands the outcome back through `done`.
 */
#include "helperd/engine/upstream/ssh_system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <cstring>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "helperd/base/blocking_work.h"

namespace vw::helperd {

namespace asio = boost::asio;
using boost::system::error_code;

// AsioExecutor

void AsioExecutor::post(Queue, Task task) { asio::post(io_, std::move(task)); }

// The timer's own handler holds it through the shared_ptr, so it lives until the wait completes
// with no other owner. A cancelled or failed wait (nonzero ec) drops the task without running it.
void AsioExecutor::postAfter(Queue, Duration delay, Task task) {
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  timer->async_wait([timer, task = std::move(task)](error_code ec) {
    if (!ec) task();
  });
}

namespace {

// The owner and every pending handler share one State. invalidate clears `live` and cancels the
// wait, so a handler already queued sees either an error or `live` false and stops re-arming.
class AsioRepeatingTimer final : public Timer {
 public:
  AsioRepeatingTimer(asio::io_context& io, Duration interval, Task tick)
      : state_(std::make_shared<State>(io, interval, std::move(tick))) {
    // The first tick comes one interval after construction, not at once.
    arm(state_);
  }
  ~AsioRepeatingTimer() override { invalidate(); }
  void invalidate() override {
    state_->live = false;
    state_->timer.cancel();
  }

 private:
  struct State {
    State(asio::io_context& io, Duration i, Task t) : timer(io), interval(i), tick(std::move(t)) {}
    asio::steady_timer timer;
    Duration interval;
    Task tick;
    bool live = true;
  };
  // The timer is re-armed only after tick returns, so ticks are spaced by interval plus the tick's
  // own run time. The `live` check after tick lets a tick invalidate its own timer.
  static void arm(const std::shared_ptr<State>& state) {
    state->timer.expires_after(state->interval);
    state->timer.async_wait([state](error_code ec) {
      if (ec || !state->live) return;
      state->tick();
      if (state->live) arm(state);
    });
  }
  std::shared_ptr<State> state_;
};

}  // namespace

TimerPtr AsioExecutor::scheduleRepeating(Queue, Duration interval, Task tick) {
  return std::make_unique<AsioRepeatingTimer>(io_, interval, std::move(tick));
}

// True only on a thread that is currently running this io_context.
bool AsioExecutor::onMainThread() const { return io_.get_executor().running_in_this_thread(); }

// LinuxSshSystem

namespace {

// One child and its standard error, read line by line until it closes.
struct ChildReader : std::enable_shared_from_this<ChildReader> {
  ChildReader(asio::io_context& io, int fd, pid_t p, std::function<void(std::string)> l,
              std::function<void()> e)
      : pipe(io, fd), pid(p), line(std::move(l)), exited(std::move(e)) {}

  // Each completion hands one line to `line` and re-arms; the shared_from_this capture keeps the
  // reader alive while a read is pending, even after its SshChild is gone. On any error, usually
  // end of file once ssh closes standard error, leftover text without a newline is delivered, then
  // the child is reaped and `exited` is called.
  void read() {
    asio::async_read_until(pipe, buffer, '\n', [self = shared_from_this()](error_code ec, std::size_t) {
      std::istream in(&self->buffer);
      std::string text;
      if (!ec) {
        std::getline(in, text);
        self->line(text);
        return self->read();
      }
      // The pipe closes when ssh ends: a last line without its newline, then the exit.
      if (std::getline(in, text) && !text.empty()) self->line(text);
      int status = 0;
      // Retried on EINTR, so a signal cannot leave the child unreaped.
      while (::waitpid(self->pid, &status, 0) < 0 && errno == EINTR) {
      }
      // Set before `exited` runs, so an SshChild destroyed from inside that callback does not
      // signal a pid that was already reaped.
      self->reaped = true;
      self->exited();
    });
  }

  asio::posix::stream_descriptor pipe;
  asio::streambuf buffer;
  pid_t pid;
  bool reaped = false;
  std::function<void(std::string)> line;
  std::function<void()> exited;
};

// The handle the supervisor owns: dropping it only signals ssh, and the reader still reports the
// exit later.
class SshChild final : public SshSystem::Process {
 public:
  explicit SshChild(std::shared_ptr<ChildReader> reader) : reader_(std::move(reader)) {}
  ~SshChild() override {
    // The reader reaps it and reports the end, which the supervisor then ignores.
    if (!reader_->reaped) ::kill(reader_->pid, SIGTERM);
  }

 private:
  std::shared_ptr<ChildReader> reader_;
};

// Stands for a start that failed before or at fork; its failure is reported only by the posted
// line and exit.
class FailedChild final : public SshSystem::Process {};

// The pointers point into the strings of `argv`, so the result is valid only while `argv` lives
// unchanged. It is built before fork so the child needs no allocation; the trailing nullptr ends
// the list for execvp.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(char* const* args, int in, int out, int err) {
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // The signal mask survives both fork and exec, so it is cleared for the new program.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);  // the helper ignores it; ssh expects the default
  ::execvp(args[0], args);
  // Reached only when execvp failed; the message goes to whatever descriptor 2 now is, and the
  // exit code is 127.
  constexpr char kCannot[] = "cannot run this program: is OpenSSH's client installed?\n";
  if (::write(2, kCannot, sizeof kCannot - 1) < 0) {
  }
  _exit(127);
}

// A tool run to completion, bounded in time; its standard output, or nothing.
std::optional<std::string> runTool(const std::vector<std::string>& argv, const std::string& input = {}) {
  // O_CLOEXEC keeps these ends out of other programs; dup2 in the child makes copies on 0, 1 and 2
  // without that flag.
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return std::nullopt;
  }
  // If /dev/null cannot be opened, `null` is -1, dup2 onto 2 fails in the child, and the tool
  // keeps the inherited standard error.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto args = argvOf(argv);
  const pid_t pid = ::fork();
  if (pid == 0) execChild(args.data(), inPipe[0], outPipe[1], null);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (null >= 0) ::close(null);
  if (pid < 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    return std::nullopt;
  }
  // Inputs here are a few lines: they fit the pipe.
  if (!input.empty() && ::write(inPipe[1], input.data(), input.size()) < 0) {
  }
  ::close(inPipe[1]);
  std::string out;
  // One 30 s deadline covers every read. The loop ends on end of file, a read error, a poll error
  // other than EINTR, or the deadline.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool late = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      late = true;
      break;
    }
    // Rebuilt each pass with revents zero, so an interrupted poll falls through to `continue` and
    // the time left is computed again.
    pollfd p{outPipe[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    const ssize_t n = ::read(outPipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(outPipe[0]);
  // Past the deadline the tool is killed first, so waitpid cannot hang on it.
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timeout, death by a signal or a nonzero exit gives nullopt even when output was read.
  if (late || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Splits on '\n', drops one trailing '\r' and skips empty lines: "a\r\n\nb" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string homeOfUser() {
  // ssh finds ~ through the password database, not $HOME.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

// Every failure is reported through a posted `line` and then `exited`, never inline, and a
// FailedChild is returned.
std::unique_ptr<SshSystem::Process> LinuxSshSystem::start(const std::vector<std::string>& argv,
                                                          std::function<void(std::string)> line,
                                                          std::function<void()> exited) {
  int errPipe[2];
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    if (null >= 0) ::close(null);
    asio::post(io_, [line, exited] {
      line("cannot start ssh: " + std::string(std::strerror(errno)));
      exited();
    });
    return std::make_unique<FailedChild>();
  }
  auto args = argvOf(argv);
  // Taken before fork: once PR_SET_PDEATHSIG is set, a parent that died in the meantime shows up
  // as a different getppid, and the child leaves without running ssh.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Ended by the kernel when the helper ends, however it ends; a helper
    // that died before this line ran leaves no ssh behind either.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) _exit(1);
    // ssh reads and writes /dev/null, and its standard error goes to the pipe.
    execChild(args.data(), null, null, errPipe[1]);
  }
  ::close(errPipe[1]);
  ::close(null);
  if (pid < 0) {
    ::close(errPipe[0]);
    const std::string why = std::strerror(errno);
    asio::post(io_, [line, exited, why] {
      line("cannot start ssh: " + why);
      exited();
    });
    return std::make_unique<FailedChild>();
  }
  // The stream_descriptor takes over errPipe[0] and closes it with the reader.
  auto reader = std::make_shared<ChildReader>(io_, errPipe[0], pid, std::move(line), std::move(exited));
  reader->read();
  return std::make_unique<SshChild>(std::move(reader));
}

std::uint16_t LinuxSshSystem::freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// keyType is not used. The error text goes from the blocking task to the completion through a
// shared string.
void LinuxSshSystem::addKnownHostKey(const SshTarget& target, const std::string&,
                                     const std::string& fingerprint, std::function<void(std::string)> done) {
  auto error = std::make_shared<std::string>();
  work_.run([target, fingerprint, error] { *error = addKnownHostKeyNow(target, fingerprint); },
            [error, done = std::move(done)] { done(*error); });
}

std::string addKnownHostKeyNow(const SshTarget& target, const std::string& fingerprint) {
  // Where ssh itself would go for this target, after ~/.ssh/config.
  std::vector<std::string> ask = {"ssh", "-G", "-p", std::to_string(target.port)};
  if (!target.user.empty()) ask.insert(ask.end(), {"-l", target.user});
  ask.insert(ask.end(), {"--", target.host});
  const auto config = runTool(ask);
  if (!config) return "ssh cannot read its configuration for " + sshTargetText(target);
  std::map<std::string, std::string> settings;
  for (const auto& line : lines(*config)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && !settings.count(line.substr(0, space)))
      settings[line.substr(0, space)] = line.substr(space + 1);
  }
  const std::string hostname = settings.count("hostname") ? settings["hostname"] : target.host;
  const std::string port = settings.count("port") ? settings["port"] : std::to_string(target.port);
  std::string knownHosts = settings["userknownhostsfile"];
  // Only the first of several listed files is used. A leading "~/" is expanded by hand because
  // open does not.
  knownHosts = knownHosts.substr(0, knownHosts.find(' '));
  if (knownHosts.empty()) knownHosts = "~/.ssh/known_hosts";
  if (knownHosts.starts_with("~/")) knownHosts = homeOfUser() + knownHosts.substr(1);
  // A hostkeyalias of "none" counts as unset.
  std::string name = settings.count("hostkeyalias") && settings["hostkeyalias"] != "none"
                         ? settings["hostkeyalias"]
                         : hostname;
  // known_hosts writes other ports in brackets: name "h" with port "2222" becomes "[h]:2222".
  if (port != "22") name = "[" + name + "]:" + port;

  // The keys the server presents now; only the one the person saw is taken.
  const auto scan = runTool({"ssh-keyscan", "-T", "10", "-p", port, "--", hostname});
  if (!scan) return "the server " + sshTargetText(target) + " did not answer for its keys";
  std::string found;
  for (const auto& line : lines(*scan)) {
    if (line.starts_with("#")) continue;
    // Each scanned key line is given to ssh-keygen on standard input; the second word of its
    // output is compared exactly with the accepted fingerprint.
    const auto printed = runTool({"ssh-keygen", "-l", "-f", "-"}, line + "\n");
    if (!printed) continue;
    std::stringstream words(*printed);
    std::string bits, print;
    words >> bits >> print;
    if (print != fingerprint) continue;
    // "<scanned name> <type> <key>": written under the name ssh looks up.
    const size_t space = line.find(' ');
    // The scanned host name is replaced by `name`, keeping " <type> <key>".
    found = name + line.substr(space);
    break;
  }
  if (found.empty()) return "the server no longer presents the key " + fingerprint + "; nothing was added";

  const std::filesystem::path file(knownHosts);
  std::error_code ec;
  // The directory is created, and set to 0700, only when it is missing.
  if (!std::filesystem::exists(file.parent_path(), ec)) {
    std::filesystem::create_directories(file.parent_path(), ec);
    ::chmod(file.parent_path().c_str(), 0700);
  }
  // O_APPEND keeps the existing entries; mode 0600 applies only when the file is created.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write " + file.string() + ": " + std::strerror(errno);
  struct stat st {};
  std::string text = found + "\n";
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // A file whose last line lacks its newline gets one first.
    char last = '\n';
    // A separate read-only descriptor is needed because `fd` is write-only.
    const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader >= 0) {
      if (::pread(reader, &last, 1, st.st_size - 1) != 1) last = '\n';
      ::close(reader);
    }
    if (last != '\n') text = "\n" + text;
  }
  // Success needs the whole text written and fsync to succeed; the empty return means success.
  const bool written =
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) return "cannot write " + file.string();
  return {};
}

}  // namespace vw::helperd
