#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

namespace vw::helperd {

// The open connections of a listener, so that stopping it can close them
// all. A connection registers a closer when it starts and removes it when it
// ends. Connections hold the registry by shared pointer: one that outlives
// its listener still unregisters safely. Single-threaded.
//
// A connection may also set a deadline; closeExpired() closes those past it.
// One periodic sweep is far cheaper than a timer armed and cancelled around
// every read and write of every request.
//
// And it may say what it is doing, so that a full listener can make room
// for a newcomer by closing the connection that has waited longest for
// nothing (evictOne()) instead of turning the newcomer away.
class ConnectionRegistry {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  enum class Activity {
    Busy,      // a request is being read or answered
    Idle,      // waiting for the client's next request
    Finished,  // refused or done, only waiting to close
  };

  Id add(std::function<void()> close) {
    const Id id = next_++;
    entries_.emplace(id, Entry{std::move(close), Clock::time_point::max()});
    return id;
  }
  void setActivity(Id id, Activity activity, Clock::time_point since) {
    if (auto it = entries_.find(id); it != entries_.end()) {
      it->second.activity = activity;
      it->second.since = since;
    }
  }
  // Closes one connection to make room: the longest finished one, else the
  // longest idle one. False when every connection is busy.
  bool evictOne();
  void remove(Id id) { entries_.erase(id); }
  void setDeadline(Id id, Clock::time_point deadline) {
    if (auto it = entries_.find(id); it != entries_.end()) it->second.deadline = deadline;
  }
  std::size_t size() const { return entries_.size(); }
  // Closes every connection; each removes itself as it ends.
  void closeAll();
  // Closes the connections whose deadline has passed.
  void closeExpired(Clock::time_point now);

 private:
  struct Entry {
    std::function<void()> close;
    Clock::time_point deadline;
    Activity activity = Activity::Busy;
    Clock::time_point since{};
    bool evicted = false;
  };
  Id next_ = 1;
  std::unordered_map<Id, Entry> entries_;
};

using ConnectionRegistryPtr = std::shared_ptr<ConnectionRegistry>;

}  // namespace vw::helperd
