#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/executor.h"

namespace vw::helperd {

class Log;

// An SSH server a provider goes out through.
struct SshTarget {
  std::string user;  // empty: ssh's own choice (~/.ssh/config, else the local user)
  std::string host;
  std::uint16_t port = 22;
  bool operator==(const SshTarget&) const = default;
};

// "user@host:port" as a person reads it.
std::string sshTargetText(const SshTarget& target);

// The command line of OpenSSH's client for a tunnel: a SOCKS5 port on
// 127.0.0.1:`localPort`, nothing else. The person's own keys, agent,
// ~/.ssh/config and known_hosts are used as they are; the options make it
// fail rather than ask (BatchMode), never trust a key it does not know, exit
// when the port cannot be opened, and notice a dead link. `-v` makes it tell
// the key the server presented and when the tunnel is ready.
std::vector<std::string> sshArguments(const SshTarget& target, std::uint16_t localPort);

// What one run of ssh said on its standard error, read line by line.
class SshReport {
 public:
  enum class Problem {
    None,
    HostKeyUnknown,    // strict checking found no key for the host
    HostKeyChanged,    // the host presents another key than known_hosts has
    PassphraseNeeded,  // the server took the key, but it is locked and no agent holds it
    PermissionDenied,  // the server took none of the keys
    NameNotFound,      // the host name does not resolve
    Unreachable,       // refused, timed out, no route
    PortBusy,          // the local SOCKS port could not be opened
    LinkLost,          // the server stopped answering, or closed the link
    Other,             // anything else: `lastMessage` says what
  };

  void feed(std::string_view line);

  Problem problem() const;
  bool ready() const { return ready_; }
  // The key the server presented ("ED25519", "SHA256:..."), when ssh said.
  const std::string& keyType() const { return keyType_; }
  const std::string& fingerprint() const { return fingerprint_; }
  // ssh's last line that was not debug output.
  const std::string& lastMessage() const { return lastMessage_; }

 private:
  bool ready_ = false;
  bool keyAccepted_ = false;
  bool authenticated_ = false;
  Problem problem_ = Problem::None;
  std::string keyType_;
  std::string fingerprint_;
  std::string lastMessage_;
};

// Why a tunnel is not up, and what the person can do, in plain words.
struct SshProblemText {
  std::string reason;
  std::string hint;
};
SshProblemText describeSshProblem(SshReport::Problem problem, const SshReport& report,
                                  const SshTarget& target);
inline SshProblemText describeSshProblem(const SshReport& report, const SshTarget& target) {
  return describeSshProblem(report.problem(), report, target);
}

// How long after a failed run the next one starts: 1 s, doubling per failure
// in a row up to a minute. Problems that only the person can solve (a key to
// accept or add, a changed host key) are tried again at the longest interval,
// so that a fix made by hand in a terminal is noticed.
std::chrono::steady_clock::duration sshRestartDelay(int failuresInARow, SshReport::Problem problem);

// What the supervisor needs of the system.
class SshSystem {
 public:
  class Process {
   public:
    // Ends the process (its exit is still reported).
    virtual ~Process() = default;
  };
  virtual ~SshSystem() = default;
  // Starts `argv`; each line of its standard error goes to `line`, then its
  // end to `exited`; both on the executor's main queue, never inline.
  virtual std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                         std::function<void(std::string)> line,
                                         std::function<void()> exited) = 0;
  // A loopback port that nothing listens on now.
  virtual std::uint16_t freeLoopbackPort() = 0;
  // Adds the key with `fingerprint` that `target` presents now to the
  // known_hosts file ssh uses for it; `done` gets an empty string when it
  // was added, else why not (on the main queue, never inline).
  virtual void addKnownHostKey(const SshTarget& target, const std::string& keyType,
                               const std::string& fingerprint, std::function<void(std::string)> done) = 0;
};

// Keeps one ssh tunnel running per SSH provider: started when the provider
// appears, restarted with back-off after it ends, ended when the provider
// goes away or the supervisor is destroyed. Runs on the executor's main queue.
class SshTunnels {
 public:
  enum class Phase {
    Starting,        // ssh runs, the tunnel is not ready yet
    Up,              // the SOCKS port is open through the server
    HostKeyUnknown,  // waits for the person to accept `fingerprint`
    Failed,          // the last run failed; another starts at `retryAt`
  };
  struct State {
    Phase phase = Phase::Starting;
    std::uint16_t localPort = 0;
    std::string reason;  // why it is not up; empty when it is
    std::string hint;
    std::string keyType;  // HostKeyUnknown: the key the server presents
    std::string fingerprint;
    int failuresInARow = 0;
  };

  SshTunnels(Executor& executor, SshSystem& system, Log& log);
  ~SshTunnels();

  // The tunnels wanted, by provider id; others end, new ones start.
  void setTargets(const std::map<std::string, SshTarget>& targets);
  const State* state(const std::string& id) const;
  // Told (posted, never inline) after a tunnel's state or local port changed.
  void setChanged(std::function<void()> hook) { changed_ = std::move(hook); }
  // Adds the key the person accepted to known_hosts (only while the server
  // still presents it) and starts the tunnel at once; `done` gets an empty
  // string on success, else why not.
  void acceptHostKey(const std::string& id, const std::string& fingerprint,
                     std::function<void(std::string)> done);

 private:
  struct Tunnel;
  void launch(const std::string& id);
  void ended(const std::string& id, std::uint64_t run);
  void notify();

  Executor& executor_;
  SshSystem& system_;
  Log& log_;
  std::function<void()> changed_;
  std::map<std::string, std::unique_ptr<Tunnel>> tunnels_;
  std::uint64_t runs_ = 0;
  bool notifyPending_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vw::helperd
