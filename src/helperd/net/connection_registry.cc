#include "helperd/net/connection_registry.h"

#include <vector>

namespace vw::helperd {

namespace {

// Closes the connection picked to make room, outside the lock. It leaves the
// map only once its pending operations end, so it is marked not to be
// picked twice meanwhile.
template <class Entry>
bool closeToMakeRoom(std::unique_lock<std::mutex>& lock, Entry* victim) {
  if (!victim) return false;
  victim->evicted = true;
  const auto close = victim->close;
  lock.unlock();
  close();
  return true;
}

}  // namespace

std::size_t ConnectionRegistry::closeWhere(const std::function<bool(Entry&)>& pick) {
  // A closer may end its connection at once, which removes it from the map:
  // they run after the lock is let go.
  std::vector<std::function<void()>> closers;
  {
    const std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) {
      if (pick(entry)) closers.push_back(entry.close);
    }
  }
  for (auto& close : closers) close();
  return closers.size();
}

void ConnectionRegistry::closeAll() {
  closeWhere([](Entry&) { return true; });
}

void ConnectionRegistry::closeExpired(Clock::time_point now) {
  closeWhere([now](Entry& entry) {
    if (entry.deadline > now) return false;
    entry.deadline = Clock::time_point::max();
    return true;
  });
}

std::size_t ConnectionRegistry::closeRerouted(const std::function<bool(const ConnectionRoute&)>& stale) {
  return closeWhere([&stale](Entry& entry) {
    if (!entry.route || !stale(*entry.route)) return false;
    entry.route.reset();  // closed once, even if it lingers a moment
    return true;
  });
}

bool ConnectionRegistry::evictOne() {
  std::unique_lock lock(mutex_);
  Entry* victim = nullptr;
  for (auto& [id, entry] : entries_) {
    if (entry.activity == Activity::Busy || entry.evicted) continue;
    // Finished before idle; within a kind, the one waiting longest.
    const bool better = !victim ||
                        (entry.activity == Activity::Finished && victim->activity == Activity::Idle) ||
                        (entry.activity == victim->activity && entry.since < victim->since);
    if (better) victim = &entry;
  }
  return closeToMakeRoom(lock, victim);
}

void ConnectionRegistry::remove(Id id) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (const auto count = perClient_.find(it->second.client);
      count != perClient_.end() && --count->second == 0) {
    perClient_.erase(count);
  }
  entries_.erase(it);
}

bool ConnectionRegistry::makeRoomFor(const std::string& client, std::size_t capacity) {
  std::unique_lock lock(mutex_);
  const auto found = perClient_.find(client);
  const std::size_t own = found == perClient_.end() ? 0 : found->second;
  const std::size_t clients = perClient_.size() + (own == 0 ? 1 : 0);
  if (own >= capacity / clients) return false;
  // Counting only what is not already on its way out.
  std::unordered_map<std::string, std::size_t> open;
  for (const auto& [id, entry] : entries_) {
    if (!entry.evicted) ++open[entry.client];
  }
  const std::string* largest = nullptr;
  std::size_t most = 0;
  for (const auto& [name, count] : open) {
    if (count > most) {
      largest = &name;
      most = count;
    }
  }
  // Only a client holding more than the newcomer would after coming in gives way.
  if (!largest || *largest == client || most <= own + 1) return false;
  Entry* victim = nullptr;
  Id victimId = 0;
  for (auto& [id, entry] : entries_) {
    if (entry.evicted || entry.client != *largest) continue;
    // The oldest: the hog's longest-held slot.
    if (!victim || id < victimId) {
      victim = &entry;
      victimId = id;
    }
  }
  return closeToMakeRoom(lock, victim);
}

}  // namespace vw::helperd
