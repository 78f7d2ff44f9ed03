#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vw {

// The end of one child process, shared by whoever holds the child and the
// reaper that watches it. The status is collected exactly once, under
// `mutex`, so that a holder that signals the child under the same lock never
// signals a recycled process id.
struct ChildExit {
  explicit ChildExit(pid_t childPid) : pid(childPid) {}

  // With `mutex` held: collects the status if the child has exited.
  void collectLocked();

  const pid_t pid;
  std::mutex mutex;
  std::optional<int> status;  // exit status, 128 + signal, or -1 if lost
};

// Collects the exit status of every child it watches the moment the child
// exits (as the platform's task object notices its end), whether or not
// anyone still holds the child: no child ever lingers as a zombie, and its
// holder finds the status in the shared ChildExit.
//
// It waits only for the process ids it was handed, one by one (a pidfd per
// child, polled on its own thread), never for "any child": a synchronous run
// elsewhere in the process keeps its own exit status. The thread starts with
// the first watched child. Thread-safe.
class ChildReaper {
 public:
  ChildReaper() = default;
  // Stops the thread; a child still running then stays unreaped.
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Watches `child`, a child of this process, until its status is collected.
  void watch(std::shared_ptr<ChildExit> child);

 private:
  struct Watched {
    std::shared_ptr<ChildExit> child;
    int pidfd;  // -1 where the kernel has no pidfds: checked every second
  };
  void run();
  void wake();

  std::mutex mutex_;
  std::vector<Watched> added_;  // handed over, not yet watched by run()
  bool stopping_ = false;
  int wakeFd_ = -1;  // eventfd; created with the thread
  std::thread thread_;
};

}  // namespace vw
