#include "helperd/connection_registry.h"

#include <vector>

namespace vw::helperd {

void ConnectionRegistry::closeAll() {
  // A closer may end its connection at once, which removes it from the map.
  std::vector<std::function<void()>> closers;
  closers.reserve(closers_.size());
  for (auto& [id, close] : closers_) closers.push_back(close);
  for (auto& close : closers) close();
}

}  // namespace vw::helperd
