/*
 * Connects to the per-user service manager's Unix socket and sends one newline-terminated JSON
 * request per connection, then reads the answer until the manager closes the connection. send()
 * connects, and when nothing listens and starting is allowed it calls startDaemon() first; it then
 * writes the request and hands the socket to a Pending. Pending::await() collects bytes until end
 * of file or its deadline and parses them as one JSON object. startDaemon() lets one starter run
 * at a time through a lock file, spawns the daemon executable with a pipe on descriptor 3, and
 * takes a byte on that pipe as proof that the socket listens.
 */
#include "launchd/client.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace vw::launchd {
namespace {

// How long a starting daemon may take to listen before the start counts as
// failed. Generous: a sanitizer build on a loaded machine starts slowly.
constexpr int kStartTimeoutMs = 20'000;

// Owns one descriptor, with -1 meaning none, and closes it when it goes out of scope unless
// release() has handed it on.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership without closing, so the descriptor can move into a Pending.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor, if any, before adopting `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A connected socket, or -1 with errno set. Connecting and sending give up
// after kAnswerLimit (SO_SNDTIMEO bounds both on a local socket), so a manager
// whose backlog is full cannot hold the caller either.
int connectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path exactly as long as sun_path is
  // rejected; the copy below includes that NUL.
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto limit = Client::kAnswerLimit;
  timeval sendLimit{};
  // Splits the limit into seconds and microseconds: 10000 ms gives 10 s and 0 µs, and 1500 ms
  // would give 1 s and 500000 µs.
  sendLimit.tv_sec = static_cast<time_t>(limit.count() / 1000);
  sendLimit.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close() may overwrite errno, so the connect error is restored for callers that print
    // strerror(errno).
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Loops because send() may accept only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE. A return of 0 also counts as failure, so the loop cannot spin.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// %g prints the shortest form of the limit in seconds: 10000 ms gives "10", 40000 gives "40" and
// 1500 gives "1.5".
std::string secondsText(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

}  // namespace

// fd_ is -1 once await() has read a full answer, so the descriptor is closed only when no answer
// was read to the end.
Client::Pending::~Pending() {
  if (fd_ >= 0) ::close(fd_);
}

// The answer is everything the manager writes before it closes its end. After one successful read
// fd_ is -1, so a second call reports an error instead of reading again.
std::optional<Reply> Client::Pending::await(std::chrono::milliseconds limit, std::string* error) {
  if (fd_ < 0) {
    if (error) *error = "the answer was read already";
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string in;
  char buf[4096];
  for (;;) {
    // The remainder is rounded up, so 0.4 ms left becomes 1 ms and poll waits it out; rounding
    // down would report a timeout too early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      if (error) {
        *error = "the service manager did not answer within " + secondsText(limit) + " s";
      }
      return std::nullopt;
    }
    pollfd p{fd_, POLLIN, 0};
    // poll takes an int of milliseconds, so the wait is capped at one day; the loop simply polls
    // again after the cap.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      if (error) *error = std::string("cannot wait for the service manager: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (ready == 0) continue;  // the deadline check above ends it
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = std::string("cannot read from the service manager: ") + std::strerror(errno);
      return std::nullopt;
    }
    // End of file: the manager has written its whole answer and closed the connection.
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd_);
  fd_ = -1;
  // With exceptions off, empty or truncated input parses to a discarded value, which is not an
  // object and so becomes the error below.
  auto json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) {
    if (error) *error = "the service manager closed the connection without an answer";
    return std::nullopt;
  }
  return replyFromJson(json);
}

Client::Client(StatePaths paths, std::string daemonPath)
    : paths_(std::move(paths)), daemonPath_(std::move(daemonPath)) {}

// A successful probe connection is closed again at once by Fd.
bool Client::running() const {
  Fd fd(connectTo(paths_.socket));
  return fd.get() >= 0;
}

// The limit counts only from the moment the request has been written, not while the daemon is
// being started.
std::optional<Reply> Client::call(const nlohmann::json& request, Start start, std::string* error,
                                  std::chrono::milliseconds limit) const {
  auto pending = send(request, start, error);
  if (!pending) return std::nullopt;
  return pending->await(limit, error);
}

std::optional<Client::Pending> Client::send(const nlohmann::json& request, Start start,
                                            std::string* error) const {
  Fd fd(connectTo(paths_.socket));
  if (fd.get() < 0) {
    // With Start::Never a missing manager is reported and nothing is started.
    if (start == Start::Never) {
      if (error) *error = "the service manager is not running";
      return std::nullopt;
    }
    if (!startDaemon(error)) return std::nullopt;
    // errno from this second attempt is what the message below reports.
    fd.reset(connectTo(paths_.socket));
    if (fd.get() < 0) {
      if (error) *error = std::string("cannot connect to the service manager: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
  // The newline frames the request; dump() without indentation yields a single line, because
  // strings escape their newlines.
  if (!writeAll(fd.get(), request.dump() + "\n")) {
    if (error) *error = std::string("cannot send to the service manager: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Pending takes the descriptor before release(), so Fd's destructor does not close it.
  Pending pending(fd.get());
  fd.release();
  return pending;
}

// Returns true whenever a daemon listens afterwards, whether this call or a concurrent starter
// started it.
bool Client::startDaemon(std::string* error) const {
  auto fail = [error](const std::string& what, int err) {
    if (error) *error = what + ": " + std::strerror(err);
    return false;
  };
  if (!makePrivateDirectories(paths_.dir)) return fail("cannot create " + paths_.dir, errno);

  // One starter at a time; whoever waited finds the daemon the first started.
  Fd startLock(::open(paths_.startLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (startLock.get() < 0) return fail("cannot open " + paths_.startLock, errno);
  // Blocks until any other starter finishes. The lock is released when startLock closes on return,
  // which covers every path out of this function.
  while (::flock(startLock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail("cannot lock " + paths_.startLock, errno);
  }
  // Checked again under the lock, because a starter that held it may have brought the daemon up
  // meanwhile.
  if (Fd probe(connectTo(paths_.socket)); probe.get() >= 0) return true;

  // The daemon writes one byte into this pipe once it listens.
  int pipeFds[2];
  // Both ends are close-on-exec, so only the copy duplicated onto kReadyFd survives exec; the read
  // end never reaches the daemon.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("cannot create a pipe", errno);
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);
  // Must match the number passed after --ready-fd below.
  constexpr int kReadyFd = 3;
  if (writeEnd.get() == kReadyFd) {
    // dup2 onto itself would keep close-on-exec set; move it out of the way.
    writeEnd.reset(::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10));
    if (writeEnd.get() < 0) return fail("cannot duplicate a pipe", errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdin, stdout and stderr are /dev/null, so it does not hold the caller's terminal
  // or pipes open.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), kReadyFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with an empty signal mask instead of inheriting whatever signals the caller
  // has blocked.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::string readyArg = std::to_string(kReadyFd);
  const char* argv[] = {daemonPath_.c_str(), "--detach", "--ready-fd", readyArg.c_str(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, daemonPath_.c_str(), &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number rather than setting errno, so rc is passed on.
  if (rc != 0) return fail("cannot start " + daemonPath_, rc);
  // The parent's write end must close; otherwise a daemon that exits without writing leaves the
  // pipe open, and the poll below runs to the full timeout.
  writeEnd.reset();

  // The process we started forks the daemon and exits at once.
  int status = 0;
  // Reaps the intermediate process so it does not linger as a zombie; its exit status is not
  // examined.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  // poll also reports the hang-up when every write end has closed, so both a ready byte and an
  // early exit end the wait below.
  pollfd p{readEnd.get(), POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (error) *error = "the service manager did not start in time (see " + paths_.log + ")";
      return false;
    }
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot wait for the service manager", errno);
    if (n > 0) break;
  }
  char byte = 0;
  ssize_t got = -1;
  do {
    got = ::read(readEnd.get(), &byte, 1);
  } while (got < 0 && errno == EINTR);
  // A read of 0 means end of file: the daemon closed its end without writing.
  if (got == 1) return true;

  // No byte: this daemon gave up, usually because another one (started by
  // hand, outside the start lock) holds the daemon lock. Give that one a
  // moment to listen.
  for (int i = 0; i < 100; ++i) {
    if (Fd probe(connectTo(paths_.socket)); probe.get() >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (error) *error = "the service manager exited while starting (see " + paths_.log + ")";
  return false;
}

}  // namespace vw::launchd
