#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "launchd/paths.h"
#include "launchd/protocol.h"

namespace vw::launchd {

// Talks to the user's service manager over its socket, and starts it when it
// is not running yet and the request needs it (as launchd is always there for
// launchctl). The daemon it starts is detached: its own session, stdio on its
// log, not a child of the caller, so the caller may exit and the jobs run on.
//
// Thread-safe: every call opens its own connection, and concurrent starts (in
// this process or others) are serialised on a lock file, so only one daemon
// is started.
class Client {
 public:
  enum class Start { IfNeeded, Never };

  // `daemonPath` is the vw-launchd executable to start when needed.
  Client(StatePaths paths, std::string daemonPath);

  // The daemon's reply. nullopt when it is not running and `start` is Never,
  // or when it could not be started or reached; `error` then says why.
  std::optional<Reply> call(const nlohmann::json& request, Start start, std::string* error = nullptr) const;

  // Whether a daemon answers on the socket.
  bool running() const;

  const StatePaths& paths() const { return paths_; }

 private:
  bool startDaemon(std::string* error) const;

  StatePaths paths_;
  std::string daemonPath_;
};

}  // namespace vw::launchd
