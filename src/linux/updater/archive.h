#pragma once

#include <optional>
#include <string>

namespace vw::updater {

struct UnpackedBundle {
  std::optional<std::string> bundlePath;  // destination/X.app
  std::string error;
};

// Unpacks an update archive (tar, usually xz-compressed) that holds one
// application bundle folder, "X.app/...", into the folder `destination`,
// which is created and must not exist yet. Anything that could reach outside
// that bundle is refused before it is written: absolute paths, "..", links
// that point out of the bundle or whose path runs through another link, hard
// links, devices, fifos and sockets. Set-id bits are dropped. On a refusal
// part of the bundle may already lie in `destination`, for the caller to
// remove.
UnpackedBundle unpackBundleArchive(const std::string& archive, const std::string& destination);

}  // namespace vw::updater
