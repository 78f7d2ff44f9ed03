#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace vw::helperd::test {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The real veldwayd binary from the build, with its own HOME, its standard
// error in a log file, and a guard that stops it (SIGTERM, then SIGKILL) when
// the test ends, passed or failed.
class Veldwayd {
 public:
  // `home`: the daemon's HOME; its log goes to <home>/helperd.log.
  explicit Veldwayd(std::filesystem::path home, std::map<std::string, std::string> env = {});

  // Stops it like stop(), and fails the running test unless it exited with 0.
  ~Veldwayd();

  // Starts the daemon and waits for its "listening on" line. False when it
  // exited or did not get that far.
  bool start();
  // SIGTERM and wait for its exit; the exit status, or nothing.
  std::optional<int> stop(int signal = 15);
  // Waits for an exit the daemon chose itself.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  bool restart() { return stop().has_value() && start(); }

  // A program that runs the daemon with its arguments (prlimit, setpriv),
  // for the next start().
  void setLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  bool running() { return child_.running(); }
  std::string log() const;
  std::filesystem::path stateFile() const { return home_ / ".veldway" / "helperd-state.json"; }
  const std::filesystem::path& home() const { return home_; }

  // GET /status as JSON (null when it did not answer with a JSON object).
  nlohmann::json status();
  // The proxy port from the status record; 0 when the engine is not up.
  std::uint16_t proxyPort();

 private:
  std::filesystem::path home_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> launcher_;
  vw::test::ChildGuard child_;
  std::uint16_t port_ = 0;
  std::size_t logOffset_ = 0;  // where this run's lines start
};

std::string readFileText(const std::filesystem::path& path);
// Writes `text` to `path` for its owner alone (0600), making a missing
// folder 0700.
void writeFileText(const std::filesystem::path& path, const std::string& text);

// Holds loopback ports bound and listening, so that the daemon finds them
// taken, until destroyed.
class PortBlocker {
 public:
  PortBlocker();
  ~PortBlocker();
  // False when the port could not be taken (something else holds it).
  // `owner`: the uid the listener belongs to, when not this process's
  // (needs root).
  bool take(std::uint16_t port, int owner = -1);
  void releaseAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when nothing listens on 127.0.0.1:port (a bind succeeds).
bool portIsFree(std::uint16_t port);

}  // namespace vw::helperd::test
