#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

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
//
// Every exchange has a time limit, so a manager that stops answering (stuck,
// or stopped with SIGSTOP) costs its caller a bounded wait, never a hang.
class Client {
 public:
  enum class Start { IfNeeded, Never };

  // How long an answer may take: an ordinary request, and one that is
  // answered only once its jobs have exited (a waiting bootout, shutdown),
  // which covers a job's default exit timeout of 20 s and its SIGKILL.
  static constexpr std::chrono::milliseconds kAnswerLimit{10'000};
  static constexpr std::chrono::milliseconds kStopLimit{40'000};

  // A request that has reached the manager and whose answer is still due.
  // Owns the connection; the answer is read by await().
  class Pending {
   public:
    explicit Pending(int fd) : fd_(fd) {}
    ~Pending();
    Pending(Pending&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Pending& operator=(Pending&& other) noexcept {
      std::swap(fd_, other.fd_);
      return *this;
    }
    Pending(const Pending&) = delete;

    // The answer; nullopt, with `error` saying why, when the connection ends
    // without one or none has come within `limit`.
    std::optional<Reply> await(std::chrono::milliseconds limit, std::string* error = nullptr);

   private:
    int fd_;
  };

  // `daemonPath` is the vw-launchd executable to start when needed.
  Client(StatePaths paths, std::string daemonPath);

  // Sends `request` and returns without waiting for the answer; the request
  // is then queued on the manager's socket, ahead of anything sent later (the
  // manager handles requests in the order they arrive). nullopt, with
  // `error`, as for call().
  std::optional<Pending> send(const nlohmann::json& request, Start start, std::string* error = nullptr) const;

  // The daemon's reply. nullopt when it is not running and `start` is Never,
  // when it could not be started or reached, or when it did not answer within
  // `limit`; `error` then says why.
  std::optional<Reply> call(const nlohmann::json& request, Start start, std::string* error = nullptr,
                            std::chrono::milliseconds limit = kAnswerLimit) const;

  // Whether a daemon answers on the socket.
  bool running() const;

  const StatePaths& paths() const { return paths_; }

 private:
  bool startDaemon(std::string* error) const;

  StatePaths paths_;
  std::string daemonPath_;
};

}  // namespace vw::launchd
