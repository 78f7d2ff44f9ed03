#include "helperd/connection_registry.h"

#include <vector>

namespace vw::helperd {

void ConnectionRegistry::closeAll() {
  // A closer may end its connection at once, which removes it from the map.
  std::vector<std::function<void()>> closers;
  closers.reserve(entries_.size());
  for (auto& [id, entry] : entries_) closers.push_back(entry.close);
  for (auto& close : closers) close();
}

void ConnectionRegistry::closeExpired(Clock::time_point now) {
  std::vector<std::function<void()>> closers;
  for (auto& [id, entry] : entries_) {
    if (entry.deadline <= now) {
      closers.push_back(entry.close);
      entry.deadline = Clock::time_point::max();
    }
  }
  for (auto& close : closers) close();
}

std::size_t ConnectionRegistry::closeRerouted(const std::function<bool(const ConnectionRoute&)>& stale) {
  std::vector<std::function<void()>> closers;
  for (auto& [id, entry] : entries_) {
    if (!entry.route || !stale(*entry.route)) continue;
    closers.push_back(entry.close);
    entry.route.reset();  // closed once, even if it lingers a moment
  }
  for (auto& close : closers) close();
  return closers.size();
}

bool ConnectionRegistry::evictOne() {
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
  close();
  return true;
}

}  // namespace vw::helperd
