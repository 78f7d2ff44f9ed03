#include "helperd/net/connection_registry.h"

#include <vector>

namespace vw::helperd {

void ConnectionRegistry::closeAll() {
  // A closer may end its connection at once, which removes it from the map.
  std::vector<std::function<void()>> closers;
  {
    const std::lock_guard lock(mutex_);
    closers.reserve(entries_.size());
    for (auto& [id, entry] : entries_) closers.push_back(entry.close);
  }
  for (auto& close : closers) close();
}

void ConnectionRegistry::closeExpired(Clock::time_point now) {
  std::vector<std::function<void()>> closers;
  {
    const std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) {
      if (entry.deadline <= now) {
        closers.push_back(entry.close);
        entry.deadline = Clock::time_point::max();
      }
    }
  }
  for (auto& close : closers) close();
}

std::size_t ConnectionRegistry::closeRerouted(const std::function<bool(const ConnectionRoute&)>& stale) {
  std::vector<std::function<void()>> closers;
  {
    const std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) {
      if (!entry.route || !stale(*entry.route)) continue;
      closers.push_back(entry.close);
      entry.route.reset();  // closed once, even if it lingers a moment
    }
  }
  for (auto& close : closers) close();
  return closers.size();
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
  if (!victim) return false;
  // The connection leaves the map only once its pending operations end; it
  // must not be picked twice meanwhile.
  victim->evicted = true;
  const auto close = victim->close;
  lock.unlock();
  close();
  return true;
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
  if (!victim) return false;
  victim->evicted = true;
  const auto close = victim->close;
  lock.unlock();
  close();
  return true;
}

}  // namespace vw::helperd
