#pragma once

#include <string>

#include "core/relocate/veldway_relocate.h"
#include "platform/log.h"
#include "platform/system_paths.h"

namespace vw {

// A copy started from a mounted volume removes itself once a verified copy
// is installed, and the stand-in tools it ships go with it. Such a copy runs
// its checks with a private copy of codesign and xattr (removed again at
// exit), and only once the relocation has installed and verified the new
// copy does its relaunch switch to that copy's own open tool: after a refused
// or failed relocation nothing may run a tool from the bundle that was just
// refused, so open stays the running bundle's own.
class VolumeTools {
 public:
  // Does nothing unless `bundlePath` lies under /Volumes/. `paths` are the
  // paths `relocate` works with.
  VolumeTools(const std::string& bundlePath, VeldwayRelocate& relocate, SystemPaths& paths, Log& log);
  ~VolumeTools() { removeCopy(); }
  VolumeTools(const VolumeTools&) = delete;
  VolumeTools& operator=(const VolumeTools&) = delete;

  // Removes the private copy; the process is about to end.
  void removeCopy();
  // The folder of the private copy; empty when there is none.
  const std::string& copyFolder() const { return dir_; }

  // Where an installed bundle keeps its open tool.
  static std::string openToolOf(const std::string& bundlePath);

 private:
  std::string dir_;
};

}  // namespace vw
