#pragma once

#include <sys/types.h>

#include <mutex>
#include <thread>
#include <vector>

namespace vw {

// Collects the exit status of children nobody waits for any more, so that a
// helper that was stopped, or simply forgotten, never lingers as a zombie.
//
// It waits only for the process ids it was handed, one by one (a pidfd per
// child, polled on its own thread), never for "any child": a synchronous run
// elsewhere in the process keeps its own exit status. The thread starts with
// the first adopted child. Thread-safe.
class ChildReaper {
 public:
  ChildReaper() = default;
  // Stops the thread; a child still running then stays unreaped.
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Takes over `pid`, a child of this process that nobody else will wait
  // for; it is reaped as soon as it has exited.
  void adopt(pid_t pid);

 private:
  struct Child {
    pid_t pid;
    int pidfd;  // -1 where the kernel has no pidfds: checked every second
  };
  void run();
  void wake();

  std::mutex mutex_;
  std::vector<Child> adopted_;  // handed over, not yet watched by run()
  bool stopping_ = false;
  int wakeFd_ = -1;  // eventfd; created with the thread
  std::thread thread_;
};

}  // namespace vw
