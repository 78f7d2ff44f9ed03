#include "linux/process/child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vw {
namespace {

// Without a pidfd a child is looked at this often.
constexpr int kPollWithoutPidfdMs = 1000;

// Collects `pid` if it has exited; true when there is nothing left to wait
// for (reaped now, or not a child of ours any more).
bool collected(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

ChildReaper::~ChildReaper() {
  std::vector<Child> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(adopted_);
  }
  if (thread_.joinable()) {
    wake();
    thread_.join();
  }
  for (const Child& child : left) {
    collected(child.pid);
    if (child.pidfd >= 0) ::close(child.pidfd);
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ChildReaper::adopt(pid_t pid) {
  if (pid <= 0 || collected(pid)) return;
  const int pidfd = openPidfd(pid);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (pidfd >= 0) ::close(pidfd);
      return;
    }
    if (!thread_.joinable()) {
      wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      thread_ = std::thread([this] { run(); });
    }
    adopted_.push_back({pid, pidfd});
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
  std::vector<Child> watched;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      watched.insert(watched.end(), adopted_.begin(), adopted_.end());
      adopted_.clear();
    }
    std::erase_if(watched, [](const Child& child) {
      if (!collected(child.pid)) return false;
      if (child.pidfd >= 0) ::close(child.pidfd);
      return true;
    });

    std::vector<pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    bool withoutPidfd = false;
    for (const Child& child : watched) {
      if (child.pidfd >= 0) {
        fds.push_back({child.pidfd, POLLIN, 0});
      } else {
        withoutPidfd = true;
      }
    }
    // A pidfd turns readable when its process exits; the eventfd when a
    // child is adopted or the reaper stops.
    const int timeout = (withoutPidfd || wakeFd_ < 0) ? kPollWithoutPidfdMs : -1;
    ::poll(fds.data(), fds.size(), timeout);
    uint64_t drained = 0;
    if (wakeFd_ >= 0) {
      while (::read(wakeFd_, &drained, sizeof drained) < 0 && errno == EINTR) {
      }
    }
  }
  for (const Child& child : watched) {
    collected(child.pid);
    if (child.pidfd >= 0) ::close(child.pidfd);
  }
}

}  // namespace vw
