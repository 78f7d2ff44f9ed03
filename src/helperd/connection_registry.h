#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

namespace vw::helperd {

// The open connections of a listener, so that stopping it can close them
// all. A connection registers a closer when it starts and removes it when it
// ends. Connections hold the registry by shared pointer: one that outlives
// its listener still unregisters safely. Single-threaded.
class ConnectionRegistry {
 public:
  using Id = std::uint64_t;

  Id add(std::function<void()> close) {
    const Id id = next_++;
    closers_.emplace(id, std::move(close));
    return id;
  }
  void remove(Id id) { closers_.erase(id); }
  std::size_t size() const { return closers_.size(); }
  // Closes every connection; each removes itself as it ends.
  void closeAll();

 private:
  Id next_ = 1;
  std::unordered_map<Id, std::function<void()>> closers_;
};

using ConnectionRegistryPtr = std::shared_ptr<ConnectionRegistry>;

}  // namespace vw::helperd
