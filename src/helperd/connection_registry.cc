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

}  // namespace vw::helperd
