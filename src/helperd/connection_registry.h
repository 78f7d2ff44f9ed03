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
class ConnectionRegistry {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  Id add(std::function<void()> close) {
    const Id id = next_++;
    entries_.emplace(id, Entry{std::move(close), Clock::time_point::max()});
    return id;
  }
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
  };
  Id next_ = 1;
  std::unordered_map<Id, Entry> entries_;
};

using ConnectionRegistryPtr = std::shared_ptr<ConnectionRegistry>;

}  // namespace vw::helperd
