#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "helperd/state/provider_catalog.h"

namespace vw::helperd {

// Where a connection leads: the host a client asked for and the way out it
// took to get there (no upstream for a direct one).
struct ConnectionRoute {
  std::string host;
  Upstream upstream;
};

// The open connections of a listener, so that stopping it can close them
// all. A connection registers a closer when it starts and removes it when it
// ends. Connections hold the registry by shared pointer: one that outlives
// its listener still unregisters safely. Safe to use from several threads:
// closers are called outside the registry's lock (a closer may remove its
// connection at once), on the thread that asks; a connection that lives on
// another thread registers a closer that hands the close to that thread.
//
// A connection may also set a deadline; closeExpired() closes those past it.
// One periodic sweep is far cheaper than a timer armed and cancelled around
// every read and write of every request.
//
// And it may say what it is doing, so that a full listener can make room
// for a newcomer by closing the connection that has waited longest for
// nothing (evictOne()) instead of turning the newcomer away.
//
// Each connection may name its client (its peer's address), so that a full
// listener can give every client a fair share of its slots: a newcomer
// below its share takes the oldest connection of the client holding the
// most (makeRoomFor()).
//
// And it may say where it leads, so that when the routing changes, the
// connections that leave by a way the routing no longer gives are closed
// (closeRerouted()) and their clients reconnect through the new one.
class ConnectionRegistry {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  enum class Activity {
    Busy,      // a request is being read or answered
    Idle,      // waiting for the client's next request
    Finished,  // refused or done, only waiting to close
  };

  Id add(std::function<void()> close, std::string client = {}) {
    const std::lock_guard lock(mutex_);
    const Id id = next_++;
    ++perClient_[client];
    Entry entry;
    entry.close = std::move(close);
    entry.client = std::move(client);
    entries_.emplace(id, std::move(entry));
    return id;
  }
  void setActivity(Id id, Activity activity, Clock::time_point since) {
    const std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      it->second.activity = activity;
      it->second.since = since;
    }
  }
  // Closes one connection to make room: the longest finished one, else the
  // longest idle one. False when every connection is busy.
  bool evictOne();
  void remove(Id id);
  // Open connections of `client`, and how many clients hold any.
  std::size_t connectionsOf(const std::string& client) const {
    const std::lock_guard lock(mutex_);
    const auto it = perClient_.find(client);
    return it == perClient_.end() ? 0 : it->second;
  }
  std::size_t clientCount() const {
    const std::lock_guard lock(mutex_);
    return perClient_.size();
  }
  // What a full listener of `capacity` slots does with a newcomer from
  // `client`: true when it may come in, having made room by closing the
  // oldest connection of the client that holds the most; false when
  // `client` already holds its fair share (capacity / clients, the
  // newcomer's counted in) or no other client holds more.
  bool makeRoomFor(const std::string& client, std::size_t capacity);
  void setDeadline(Id id, Clock::time_point deadline) {
    const std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) it->second.deadline = deadline;
  }
  void setRoute(Id id, ConnectionRoute route) {
    const std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) it->second.route = std::move(route);
  }
  // Closes the connections with a route that `stale` says is no longer the
  // one the routing gives; connections without a route are left alone. The
  // number closed.
  std::size_t closeRerouted(const std::function<bool(const ConnectionRoute&)>& stale);
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // Closes every connection; each removes itself as it ends.
  void closeAll();
  // Closes the connections whose deadline has passed.
  void closeExpired(Clock::time_point now);

 private:
  struct Entry {
    std::function<void()> close;
    Clock::time_point deadline = Clock::time_point::max();
    Activity activity = Activity::Busy;
    Clock::time_point since{};
    bool evicted = false;
    std::optional<ConnectionRoute> route;
    std::string client;
  };
  // Closes the connections `pick` (called under the lock) chooses; how many.
  std::size_t closeWhere(const std::function<bool(Entry&)>& pick);

  mutable std::mutex mutex_;
  Id next_ = 1;
  std::unordered_map<Id, Entry> entries_;
  std::unordered_map<std::string, std::size_t> perClient_;
};

using ConnectionRegistryPtr = std::shared_ptr<ConnectionRegistry>;

}  // namespace vw::helperd
