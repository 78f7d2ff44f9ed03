#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/bundle.h"

namespace vw {

// The running application's bundle on Linux. Its path comes from the
// executable's own path (/proc/self/exe): for ".../X.app/Contents/MacOS/exe"
// it is ".../X.app"; an executable outside that layout stands for a bundle
// at its own folder. Path and Info.plist are read once, at construction, as
// the platform does at launch; later moves of the bundle do not change them.
class LinuxBundle final : public Bundle {
 public:
  LinuxBundle();                                 // the running executable's bundle
  explicit LinuxBundle(std::string bundlePath);  // a given bundle (tests)

  // Bundle:
  std::string bundlePath() const override;
  std::optional<nlohmann::json> infoValue(const std::string& key) const override;
  std::optional<std::string> identifierOfBundleAt(const std::string& path) const override;

  // The bundle folder for an executable path (for tests).
  static std::string bundlePathForExecutable(const std::string& executablePath);

 private:
  const std::string path_;
  const nlohmann::json info_;  // object; empty when Info.plist is missing or unreadable
};

}  // namespace vw
