#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vw {

// The running application's main bundle, and a reader for other bundles.
class Bundle {
 public:
  virtual ~Bundle() = default;
  // The bundle's path, no trailing slash ("/Applications/Veldway.app").
  virtual std::string bundlePath() const = 0;
  // A value of the bundle's Info.plist, or absent.
  virtual std::optional<nlohmann::json> infoValue(const std::string& key) const = 0;
  // "CFBundleIdentifier" of the bundle at `path`, when it opens as a bundle
  // and has one.
  virtual std::optional<std::string> identifierOfBundleAt(const std::string& path) const = 0;

  std::string resourcePath() const { return bundlePath() + "/Contents/Resources"; }
  std::optional<std::string> bundleIdentifier() const {
    auto v = infoValue("CFBundleIdentifier");
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  }
  // "CFBundleShortVersionString" when it is a string, else "".
  std::string shortVersion() const {
    auto v = infoValue("CFBundleShortVersionString");
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
};

}  // namespace vw
