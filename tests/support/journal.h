#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vw::test {

// An ordered, timestamped record of what the fakes were asked to do, shared
// by several fakes so a test can check the order of effects across services.
// Thread-safe.
class Journal {
 public:
  struct Entry {
    double at = 0;  // seconds, from the clock given at construction
    std::string event;
  };

  explicit Journal(std::function<double()> now = {}) : now_(std::move(now)) {}

  void add(std::string event) {
    const double at = now_ ? now_() : 0;
    std::lock_guard lock(mutex_);
    entries_.push_back({at, std::move(event)});
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (auto& e : entries()) out.push_back(e.event);
    return out;
  }
  // The time of the first entry equal to `event`.
  std::optional<double> timeOf(const std::string& event) const {
    for (auto& e : entries())
      if (e.event == event) return e.at;
    return std::nullopt;
  }
  size_t count(const std::string& event) const {
    auto all = events();
    return static_cast<size_t>(std::count(all.begin(), all.end(), event));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  std::function<double()> now_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace vw::test
