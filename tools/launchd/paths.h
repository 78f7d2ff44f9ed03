#pragma once

#include <string>

namespace vw::launchd {

// Where one user's service manager keeps its socket, lock, pid file and log:
// everything under $HOME, so a test that sets HOME gets a manager of its own.
struct StatePaths {
  explicit StatePaths(std::string home);

  std::string home;
  std::string dir;        // $HOME/.veldway-platform/launchd
  std::string socket;     // launchd.sock
  std::string lock;       // launchd.lock, held by the running daemon
  std::string startLock;  // start.lock, serialises clients that start it
  std::string pidFile;    // launchd.pid
  std::string log;        // launchd.log
};

// $HOME, or the password database's home when HOME is unset.
std::string homeDirectory();

// The directory of the running executable (from /proc/self/exe).
std::string executableDirectory();

// Creates `dir` and its parents, the last one with mode 0700. False on failure.
bool makePrivateDirectories(const std::string& dir);

}  // namespace vw::launchd
