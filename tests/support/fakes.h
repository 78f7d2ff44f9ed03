/*
 * Provides in-memory user defaults and a log that records every line, each guarding its state with
 * its own mutex so tasks on other threads may call them.
 */
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/user_defaults.h"

namespace vw::test {

// User defaults held in memory.
class InMemoryDefaults : public UserDefaults {
 public:
  std::optional<nlohmann::json> object(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::string(key));
    // An absent key yields nullopt; a present key returns a copy of the stored JSON value.
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string_view key, nlohmann::json value) override {
    std::lock_guard lock(mutex_);
    // Overwrites any earlier value for the key.
    values_[std::string(key)] = std::move(value);
  }
  void remove(std::string_view key) override {
    std::lock_guard lock(mutex_);
    // Removing a key that was never set does nothing.
    values_.erase(std::string(key));
  }
  // Goes through object(), so it copies the value just to test presence.
  bool has(std::string_view key) const { return object(key).has_value(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> values_;
};

// Keeps every logged line, in order.
class RecordingLog : public Log {
 public:
  void line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  // Returns a snapshot, so callers can inspect it without holding the lock.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view text) const {
    // Matches whole lines only; a substring of a line does not count.
    auto all = lines();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  size_t countStartingWith(std::string_view prefix) const {
    auto all = lines();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vw::test
