/*
 * Gives a bundle started from under /Volumes/ a private temporary copy of its codesign and xattr
 * tools and points the relocation's paths at those copies. The hook it registers makes open follow
 * the installed bundle.
 */
#include "app/volume_tools.h"

#include <glib.h>

#include <filesystem>
#include <system_error>

namespace vw {

std::string VolumeTools::openToolOf(const std::string& bundlePath) {
  return bundlePath + "/Contents/Resources/platform/bin/open";
}

VolumeTools::VolumeTools(const std::string& bundlePath, VeldwayRelocate& relocate, SystemPaths& paths,
                         Log& log) {
  // rfind with start position 0 is a prefix test: /Volumes/Disk/Veldway.app qualifies, a path
  // under /home returns at once with dir_ left empty.
  if (bundlePath.rfind("/Volumes/", 0) != 0) return;
  // The hook is registered before the folder is made, so it still applies when copying later
  // fails.
  relocate.setInstalledHook(
      [](const std::string& installedPath, SystemPaths& used) { used.open = openToolOf(installedPath); });
  gchar* made = g_dir_make_tmp("veldway-tools-XXXXXX", nullptr);
  if (!made) {
    log.line("Veldway: cannot make a private copy of the platform tools; using the bundle's own");
    return;
  }
  namespace fs = std::filesystem;
  dir_ = made;
  g_free(made);
  std::error_code ec;
  for (std::string* tool : {&paths.codesign, &paths.xattr}) {
    const fs::path copy = fs::path(dir_) / fs::path(*tool).filename();
    // A tool that fails to copy keeps its original path while the other may still switch.
    if (!fs::copy_file(*tool, copy, ec)) {
      log.line("Veldway: cannot copy " + *tool + " to " + copy.string() + ": " + ec.message());
      continue;
    }
    *tool = copy.string();
  }
}

void VolumeTools::removeCopy() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  dir_.clear();
}

}  // namespace vw
