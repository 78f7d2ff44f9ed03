/*
 * Checks LinuxBundle::bundlePathForExecutable against a table. An executable under Contents/MacOS
 * maps to the folder two levels above that MacOS folder, with spaces and deep prefixes kept as
 * they are. Any other path, including one under Contents without MacOS, maps to its own parent
 * folder, down to the root.
 */
#include <gtest/gtest.h>

#include "linux/bundle/linux_bundle.h"

namespace vw {
namespace {

TEST(LinuxBundlePathTest, BundleIsTwoFoldersAboveContentsMacOS) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Applications/Veldway.app/Contents/MacOS/Veldway", "/Applications/Veldway.app"},
      {"/home/u/Downloads/Veldway 2.app/Contents/MacOS/Veldway", "/home/u/Downloads/Veldway 2.app"},
      {"/tmp/AppTranslocation/X/d/Veldway.app/Contents/MacOS/Veldway",
       "/tmp/AppTranslocation/X/d/Veldway.app"},
      // Outside a bundle layout the executable's own folder stands in.
      {"/usr/local/bin/veldway", "/usr/local/bin"},
      {"/x/Contents/Resources/bin/veldwayd", "/x/Contents/Resources/bin"},
      {"/veldway", "/"},
  };
  // Streaming exe after the check names the failing input, because every case shares one
  // assertion.
  for (const auto& [exe, bundle] : cases) EXPECT_EQ(LinuxBundle::bundlePathForExecutable(exe), bundle) << exe;
}

}  // namespace
}  // namespace vw
