/*
 * Holds a fake application bundle in memory: a path, a map of Info.plist keys to JSON values
 * seeded with an identifier and a short version string, and a map from other bundle paths to their
 * identifiers. The setters and the Bundle overrides share one mutex, so a test can change values
 * while the code under test reads them.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/bundle.h"

namespace vw::test {

// The running app's bundle: a path and an Info.plist held in memory.
// Thread-safe.
class FakeBundle : public Bundle {
 public:
  // Only the short version is taken as an argument; the identifier is fixed here, and tests change
  // it through setInfo.
  explicit FakeBundle(std::string path = "/Applications/Veldway.app", std::string shortVersion = "2.0")
      : path_(std::move(path)) {
    info_["CFBundleIdentifier"] = "dev.quillfern.Veldway";
    info_["CFBundleShortVersionString"] = std::move(shortVersion);
  }

  void setPath(std::string path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
  }
  // Absent removes the key.
  void setInfo(const std::string& key, std::optional<nlohmann::json> value) {
    std::lock_guard lock(mutex_);
    if (value)
      info_[key] = std::move(*value);
    else
      info_.erase(key);
  }
  void setOtherBundle(const std::string& path, std::string identifier) {
    std::lock_guard lock(mutex_);
    others_[path] = std::move(identifier);
  }

  // Bundle:
  std::string bundlePath() const override {
    std::lock_guard lock(mutex_);
    return path_;
  }
  std::optional<nlohmann::json> infoValue(const std::string& key) const override {
    std::lock_guard lock(mutex_);
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return it->second;
  }
  // Paths match exactly as given to setOtherBundle, with no normalisation, so a trailing slash
  // makes a different key.
  std::optional<std::string> identifierOfBundleAt(const std::string& path) const override {
    std::lock_guard lock(mutex_);
    auto it = others_.find(path);
    if (it == others_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::string path_;
  std::map<std::string, nlohmann::json> info_;
  std::map<std::string, std::string> others_;
};

}  // namespace vw::test
