/*
 * Derives one user's service-manager file locations from a home directory, and finds the home,
 * this executable's folder and a private state directory.
 */
#include "launchd/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vw::launchd {

StatePaths::StatePaths(std::string homeDir)
    : home(std::move(homeDir)),
      dir(home + "/.veldway-platform/launchd"),
      socket(dir + "/launchd.sock"),
      lock(dir + "/launchd.lock"),
      startLock(dir + "/start.lock"),
      pidFile(dir + "/launchd.pid"),
      log(dir + "/launchd.log") {}

std::string homeDirectory() {
  // An empty HOME counts as unset; with no password entry either, "/" is used.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string executableDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

bool makePrivateDirectories(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  // create_directories reports no error for an existing directory, so an existing dir is also set
  // to 0700; its parents keep their modes.
  return ::chmod(dir.c_str(), 0700) == 0;
}

}  // namespace vw::launchd
