/*
 * Keeps one running instance per folder with an flock on a lock file and a Unix socket beside it.
 * The constructor picks the role: a lock taken means primary, EWOULDBLOCK means secondary, and any
 * other failure leaves it unavailable with error_ set. A primary calls listen, which binds the
 * socket and adds onConnection to the GLib main loop; each connection carries one request line
 * and, once the handler has run, gets a fixed reply. A secondary calls askPrimary, which retries
 * until a deadline and, through takeOverWithin, may take the lock once the primary has gone,
 * turning itself into the primary.
 */
#include "app/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "linux/files/linux_file_system.h"

namespace vw {
namespace {

// The trailing newline is part of each message, because both sides compare the whole string.
constexpr const char kShowRequest[] = "show\n";
constexpr const char kCheckForUpdatesRequest[] = "check-for-updates\n";
constexpr const char kShownReply[] = "shown\n";

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// sun_path must hold the path plus its NUL, so a path of sizeof(sun_path) bytes or more is refused
// rather than cut short. The memset leaves the unused bytes zero.
bool socketAddress(const std::string& path, sockaddr_un& address, std::string& error) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = "the socket path " + path + " is too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Waits for `fd` to become ready for `events` until `deadline`.
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // The time left is worked out again on each pass, so a retry after EINTR does not stretch the
  // wait: with 1500 ms left, poll gets 1500, and a negative value means the deadline has passed.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // Zero means poll timed out. Any error other than an interrupted call gives up.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

SingleInstance::SingleInstance(const std::string& folder) : folder_(folder) {
  // ~/.veldway also holds the helper's state and log: its owner's alone.
  LinuxFileSystem().createPrivateDirectory(folder_);
  const std::string lockPath = folder_ + "/" + kLockName;
  // Mode 0600 lets only the owner open the file. The descriptor stays open for the object's whole
  // life, because closing it would drop the flock.
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    error_ = errnoText("cannot open " + lockPath);
    return;
  }
  // LOCK_NB makes a second launch learn at once that the lock is held, instead of blocking until
  // the first instance exits.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
    role_ = Role::Primary;
  } else if (errno == EWOULDBLOCK) {
    role_ = Role::Secondary;
  } else {
    error_ = errnoText("cannot lock " + lockPath);
  }
}

SingleInstance::~SingleInstance() {
  // Removing the watch first keeps the main loop from calling onConnection on a closed descriptor
  // or a destroyed object.
  if (watch_) g_source_remove(watch_);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink((folder_ + "/" + kSocketName).c_str());
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::listen(std::function<void(Request)> handle) {
  if (role_ != Role::Primary) return false;
  handle_ = std::move(handle);
  const std::string path = folder_ + "/" + kSocketName;
  sockaddr_un address;
  if (!socketAddress(path, address, error_)) return false;
  // A non-blocking listening socket keeps accept in onConnection from blocking the main loop when
  // the pending connection has already gone.
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) {
    error_ = errnoText("cannot make a socket");
    return false;
  }
  // Whatever is there was left by an instance that ended; only the lock
  // holder gets here.
  ::unlink(path.c_str());
  // umask is process-wide, so it is narrowed only for the bind, which creates the socket file for
  // the owner alone, and restored right after.
  const mode_t old = ::umask(077);
  const int bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (bound != 0 || ::listen(listenFd_, 8) != 0) {
    error_ = errnoText("cannot listen on " + path);
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // `this` is the callback's data; the watch id is kept for the destructor.
  watch_ = g_unix_fd_add(listenFd_, G_IO_IN, &SingleInstance::onConnection, this);
  return true;
}

gboolean SingleInstance::onConnection(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  // A failed accept keeps the source alive; removing it would stop later launches from reaching
  // this window.
  if (client < 0) return G_SOURCE_CONTINUE;
  // A caller that connects and says nothing must not stall the window.
  timeval timeout{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // The buffer starts zeroed and recv reads at most 31 bytes, so it always stays NUL-terminated
  // for strcmp. A request that is split across reads or has extra bytes matches neither request
  // and gets no reply.
  char buffer[32] = {};
  const ssize_t n = ::recv(client, buffer, sizeof buffer - 1, 0);
  std::optional<Request> request;
  if (n > 0 && std::strcmp(buffer, kShowRequest) == 0) request = Request::Show;
  if (n > 0 && std::strcmp(buffer, kCheckForUpdatesRequest) == 0) request = Request::CheckForUpdates;
  if (request) {
    // The reply goes out only after the handler returns. MSG_NOSIGNAL turns a caller that already
    // left into an EPIPE error instead of a SIGPIPE.
    if (self->handle_) self->handle_(*request);
    (void)!::send(client, kShownReply, sizeof kShownReply - 1, MSG_NOSIGNAL);
  }
  ::close(client);
  return G_SOURCE_CONTINUE;
}

std::optional<std::string> SingleInstance::askPrimary(Request request, std::chrono::milliseconds limit) {
  // A primary or unavailable instance gets a message back instead of connecting to itself.
  if (role_ != Role::Secondary) return "this is not a second instance";
  const std::string_view said = request == Request::Show ? kShowRequest : kCheckForUpdatesRequest;
  const std::string path = folder_ + "/" + kSocketName;
  sockaddr_un address;
  std::string error;
  if (!socketAddress(path, address, error)) return error;
  // One deadline covers both the connect retries and the wait for the reply.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The running instance may hold the lock but not listen yet: it is still
  // starting. Try again until the limit.
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errnoText("cannot make a socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::optional<std::string> outcome;
      bool hung = false;
      char reply[16] = {};
      // A partial send counts as a failure.
      if (::send(fd, said.data(), said.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(said.size())) {
        outcome = errnoText("cannot send to " + path);
      } else if (!waitReady(fd, POLLIN, deadline)) {
        outcome = "no answer from the running instance on " + path;
        hung = true;
      } else if (::recv(fd, reply, sizeof reply - 1, 0) != static_cast<ssize_t>(sizeof kShownReply - 1) ||
                 std::strcmp(reply, kShownReply) != 0) {
        outcome = "the running instance did not confirm on " + path;
      }
      ::close(fd);
      // An instance that is quitting closes without answering; its lock goes
      // a moment later, when its process has ended. One that stays silent
      // still runs.
      if (outcome) takeOverWithin(hung ? std::chrono::milliseconds(0) : kQuitGrace);
      return outcome;
    }
    const std::string failed = errnoText("cannot reach the running instance on " + path);
    ::close(fd);
    // A failed connect while the lock is free means the primary has ended, so this instance is now
    // primary. Otherwise it retries every 100 ms until the deadline, which is about 150 tries
    // within a 15 s limit.
    if (takeOverWithin(std::chrono::milliseconds(0))) return failed;
    if (std::chrono::steady_clock::now() >= deadline) return failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool SingleInstance::takeOverWithin(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Reuses the descriptor opened by the constructor; on success the role switches to primary.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
      role_ = Role::Primary;
      return true;
    }
    // An interrupted call is retried; any other error gives up at once.
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // With a limit of 0 the deadline is already past after the first try, so exactly one attempt
    // is made.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vw
