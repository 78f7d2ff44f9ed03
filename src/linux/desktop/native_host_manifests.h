#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/log.h"

namespace vw {

// The native-messaging host manifests that let Veldway's web extension reach
// the hosts inside this bundle: the message handler and the control relay,
// each allowed for the extension's fixed Chromium ID and Firefox add-on id.
//
// Written for this user at every launch, so a copy that moved (relocation
// relaunches from the new place) points the browsers at itself. A file that
// already says the same is left alone; a file of another name is never
// touched.
class NativeHostManifests {
 public:
  struct Manifest {
    std::filesystem::path file;
    std::string text;
  };

  // `configHome` is $XDG_CONFIG_HOME or ~/.config.
  NativeHostManifests(std::filesystem::path bundlePath, std::filesystem::path home,
                      std::filesystem::path configHome)
      : bundlePath_(std::move(bundlePath)), home_(std::move(home)), configHome_(std::move(configHome)) {}

  // $XDG_CONFIG_HOME when it is an absolute path, else HOME/.config.
  static std::filesystem::path configHome(const std::string& home);

  // Chromium's and Firefox's per-user folders always; Google Chrome's and
  // Firefox's newer XDG folder only when that browser's folder exists.
  std::vector<Manifest> wanted() const;

  // Writes what differs (temp file, then rename). Each write and each failure
  // is one log line; nothing is written when the bundle has no hosts.
  void install(Log& log) const;

 private:
  std::filesystem::path bundlePath_;
  std::filesystem::path home_;
  std::filesystem::path configHome_;
};

}  // namespace vw
