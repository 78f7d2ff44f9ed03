/*
 * Watches single child processes on one background thread and records each one's exit status in
 * its shared ChildExit as soon as it ends. watch() opens a pidfd and queues the child under the
 * reaper's mutex, starting the thread and its eventfd on first use. run() moves queued children
 * into its own list, drops those already collected, and polls their pidfds plus the eventfd, with
 * a one-second timeout when some child has no pidfd. Each collection runs collectLocked under the
 * child's own mutex, using waitpid on that one pid with WNOHANG.
 */
#include "linux/process/child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <utility>

namespace vw {
namespace {

// Without a pidfd a child is looked at this often.
constexpr int kPollWithoutPidfdMs = 1000;

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Example: exit(3) gives 3; death by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // -1 when the kernel lacks or refuses the call; that child is then checked on the one-second
  // timeout.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// True when there is nothing left to wait for.
bool collected(ChildExit& child) {
  std::lock_guard lock(child.mutex);
  child.collectLocked();
  return child.status.has_value();
}

}  // namespace

void ChildExit::collectLocked() {
  if (status) return;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // r == 0 means the child still runs, so status stays empty.
  if (r == pid) {
    status = decodeStatus(raw);
  } else if (r < 0) {
    status = -1;  // collected elsewhere; the status is lost
  }
}

ChildReaper::~ChildReaper() {
  std::vector<Watched> left;
  {
    std::lock_guard lock(mutex_);
    // Set before the join so run() leaves at its next check; children never picked up by run() are
    // swapped out and checked once below.
    stopping_ = true;
    left.swap(added_);
  }
  if (thread_.joinable()) {
    wake();
    thread_.join();
  }
  for (const Watched& w : left) {
    collected(*w.child);
    if (w.pidfd >= 0) ::close(w.pidfd);
  }
  // Closed only after the join, because run() polls and reads it until it returns.
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ChildReaper::watch(std::shared_ptr<ChildExit> child) {
  if (!child || child->pid <= 0) return;
  // Opened before the child can be collected, so the pidfd is surely its own.
  const int pidfd = openPidfd(child->pid);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (pidfd >= 0) ::close(pidfd);
      return;
    }
    if (!thread_.joinable()) {
      wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      // Created under the mutex, so concurrent first calls start one thread only.
      thread_ = std::thread([this] { run(); });
    }
    added_.push_back({std::move(child), pidfd});
  }
  wake();
}

void ChildReaper::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ChildReaper::run() {
  std::vector<Watched> watched;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      std::move(added_.begin(), added_.end(), std::back_inserter(watched));
      added_.clear();
    }
    std::erase_if(watched, [](const Watched& w) {
      if (!collected(*w.child)) return false;
      if (w.pidfd >= 0) ::close(w.pidfd);
      return true;
    });

    std::vector<pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    bool withoutPidfd = false;
    for (const Watched& w : watched) {
      if (w.pidfd >= 0) {
        fds.push_back({w.pidfd, POLLIN, 0});
      } else {
        withoutPidfd = true;
      }
    }
    // A pidfd turns readable when its process exits; the eventfd when a
    // child is added or the reaper stops.
    const int timeout = (withoutPidfd || wakeFd_ < 0) ? kPollWithoutPidfdMs : -1;
    ::poll(fds.data(), fds.size(), timeout);
    // Drains the counter so the next poll blocks again; EFD_NONBLOCK makes the read fail with
    // EAGAIN instead of blocking when nothing was written.
    uint64_t drained = 0;
    if (wakeFd_ >= 0) {
      while (::read(wakeFd_, &drained, sizeof drained) < 0 && errno == EINTR) {
      }
    }
  }
  // One last non-blocking collection per child; one still running stays unreaped.
  for (const Watched& w : watched) {
    collected(*w.child);
    if (w.pidfd >= 0) ::close(w.pidfd);
  }
}

}  // namespace vw
