#pragma once

#include <functional>
#include <memory>

#include "platform/executor.h"
#include "platform/time.h"

namespace vw {

// A repeating timer built on one-shot posts: each tick re-posts the next one
// at the following multiple of the interval (ticks missed while the queue
// was busy are skipped, not bunched up).
//
// invalidate() (and the destructor) guarantee that no tick starts afterwards
// and wait for a tick running on another thread to finish, so a tick that
// captures its owner cannot outlive it. Called from inside the tick, they
// return at once and the tick finishes normally.
class RepeatingTimer final : public Timer {
 public:
  // Posts `task` to run at `deadline` on the timer's queue.
  using PostAt = std::function<void(MonoTime deadline, Task task)>;

  RepeatingTimer(PostAt postAt, MonoTime now, Duration interval, Task tick);
  ~RepeatingTimer() override;

  // Timer:
  void invalidate() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vw
