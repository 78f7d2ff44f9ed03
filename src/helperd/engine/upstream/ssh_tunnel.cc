/*
 * Keeps one ssh process per provider and turns what ssh writes on standard error into tunnel
 * state. sshArguments builds the command, and SshReport::feed classifies each line. When a run
 * ends, describeSshProblem and sshRestartDelay turn that class into words and a retry delay.
 * SshTunnels tags each launch with a run number, so callbacks of a replaced or ended run change
 * nothing, and checks a shared alive flag, cleared by its destructor, before every callback.
 * Changes are announced through notify, which coalesces them into one posted call of the hook.
 */
#include "helperd/engine/upstream/ssh_tunnel.h"

#include <algorithm>

#include "helperd/base/log.h"

namespace vw::helperd {

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Text after the first `marker`, or empty when it is absent: after("a: b", ": ") gives "b".
std::string after(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  return at == std::string_view::npos ? std::string() : std::string(text.substr(at + marker.size()));
}

}  // namespace

// A host containing ':' is bracketed, and port 22 is left out: user "u", host "::1", port 2200
// gives "u@[::1]:2200".
std::string sshTargetText(const SshTarget& target) {
  const std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  return (target.user.empty() ? std::string() : target.user + "@") + host +
         (target.port == 22 ? std::string() : ":" + std::to_string(target.port));
}

// -N runs no remote command and -D opens the SOCKS listener; every option comes before "--".
std::vector<std::string> sshArguments(const SshTarget& target, std::uint16_t localPort) {
  std::vector<std::string> argv = {"ssh",
                                   "-v",
                                   "-N",
                                   "-D",
                                   "127.0.0.1:" + std::to_string(localPort),
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "StrictHostKeyChecking=yes",
                                   "-o",
                                   "ExitOnForwardFailure=yes",
                                   "-o",
                                   "ServerAliveInterval=15",
                                   "-o",
                                   "ServerAliveCountMax=3",
                                   "-o",
                                   "ConnectTimeout=20",
                                   "-p",
                                   std::to_string(target.port)};
  // -l is added only for a set user, so otherwise ssh's own configuration decides.
  if (!target.user.empty()) argv.insert(argv.end(), {"-l", target.user});
  // After "--" the host can never be taken for an option.
  argv.insert(argv.end(), {"--", target.host});
  return argv;
}

// Debug lines only record the key, whether a key was accepted, and readiness; they never set the
// problem or lastMessage.
void SshReport::feed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("debug")) {
    if (has(line, "Server host key: ")) {
      // "debug1: Server host key: ssh-ed25519 SHA256:..."
      const std::string rest = after(line, "Server host key: ");
      // "ssh-ed25519 SHA256:abc" gives keyType "ssh-ed25519" and fingerprint "SHA256:abc"; text
      // with no space changes neither.
      const size_t space = rest.find(' ');
      if (space != std::string::npos) {
        keyType_ = rest.substr(0, space);
        fingerprint_ = rest.substr(space + 1);
      }
    } else if (has(line, "Server accepts key: ")) {
      // A later "Permission denied" then means a locked key, not a key the server refused.
      keyAccepted_ = true;
    } else if (has(line, "Local forwarding listening on ")) {
      // Counts only after "Authenticated to" was seen; a listening line before that leaves ready_
      // false.
      ready_ = authenticated_;
    }
    return;
  }
  // A site that cannot be reached through the tunnel is that site's matter, not the tunnel's.
  if (line.empty() || line.starts_with("channel ") || has(line, "open failed: ")) return;
  lastMessage_ = std::string(line);
  if (line.starts_with("Authenticated to ")) {
    authenticated_ = true;
    return;
  }
  Problem found = Problem::None;
  if (has(line, "host key is known for") && has(line, "strict checking")) {
    found = Problem::HostKeyUnknown;
  } else if (has(line, "REMOTE HOST IDENTIFICATION HAS CHANGED") ||
             (has(line, "has changed and you have requested strict checking"))) {
    found = Problem::HostKeyChanged;
  } else if (has(line, "Permission denied (")) {
    found = keyAccepted_ ? Problem::PassphraseNeeded : Problem::PermissionDenied;
  } else if (has(line, "Could not resolve hostname")) {
    found = Problem::NameNotFound;
  } else if (has(line, "connect to host ") || has(line, "No route to host") ||
             has(line, "Network is unreachable") || has(line, "Connection timed out")) {
    found = Problem::Unreachable;
  } else if (has(line, "Address already in use") || has(line, "cannot listen to port") ||
             has(line, "Could not request local forwarding")) {
    found = Problem::PortBusy;
  } else if ((has(line, "Timeout, server ") && has(line, "not responding")) ||
             has(line, "closed by remote host") || line.starts_with("Connection closed by ") ||
             has(line, "Connection reset by ") || has(line, "Broken pipe")) {
    found = Problem::LinkLost;
  }
  // The first specific problem is the cause; what follows it is its aftermath.
  const bool keyProblem = problem_ == Problem::HostKeyUnknown || problem_ == Problem::HostKeyChanged;
  // A found problem replaces only None or Other, never another specific one: "Connection closed
  // by" after "Permission denied" keeps PermissionDenied. An unclassified line turns None into
  // Other, except the transfer statistics, the version banner and pseudo-terminal notices, and
  // Other can still become a specific problem later.
  if (found != Problem::None && (problem_ == Problem::None || problem_ == Problem::Other) && !keyProblem)
    problem_ = found;
  else if (found == Problem::None && problem_ == Problem::None && !has(line, "Transferred: ") &&
           !has(line, "Bytes per second") && !line.starts_with("OpenSSH_") &&
           !line.starts_with("Pseudo-terminal"))
    problem_ = Problem::Other;
}

SshReport::Problem SshReport::problem() const { return problem_; }

SshProblemText describeSshProblem(SshReport::Problem problem, const SshReport& report,
                                  const SshTarget& target) {
  const std::string who = sshTargetText(target);
  switch (problem) {
    case SshReport::Problem::None:
      // Reached when no line was classified at all; ended turns this into LinkLost for a tunnel
      // that was up.
      return {"the connection to " + who + " ended",
              "It is started again by itself; check the server if it stays down."};
    case SshReport::Problem::HostKeyUnknown:
      return {"host key not known",
              "Compare the fingerprint with the one your server shows (ssh-keygen -lf on its host key), then "
              "accept it."};
    case SshReport::Problem::HostKeyChanged:
      return {"the host key of " + who + " has changed; the server is refused",
              "If the server's key was changed on purpose, remove the old key from ~/.ssh/known_hosts "
              "(ssh-keygen -R " +
                  target.host + "); otherwise someone may be in between: do not use it."};
    case SshReport::Problem::PassphraseNeeded:
      return {"your key needs its passphrase, and no agent holds it", "add your key to the agent: ssh-add"};
    case SshReport::Problem::PermissionDenied:
      return {"the server did not accept any of your keys",
              "Put your public key in the server's ~/.ssh/authorized_keys, check the user name, or add your "
              "key to the agent: ssh-add"};
    case SshReport::Problem::NameNotFound:
      return {"the host name " + target.host + " is not found",
              "Check the address, and that this computer is online."};
    case SshReport::Problem::Unreachable:
      return {"cannot reach " + who, "Check the address and port, and that the SSH server runs."};
    case SshReport::Problem::PortBusy:
      return {"the local port for the tunnel was taken", "Nothing to do: another port is chosen by itself."};
    case SshReport::Problem::LinkLost:
      return {"the connection to " + who + " was lost",
              "It comes back by itself when the server answers again."};
    case SshReport::Problem::Other:
      break;
  }
  // Other falls out of the switch and quotes ssh's last line, cut to its first 200 bytes.
  return {"ssh said: " + report.lastMessage().substr(0, 200),
          "Check the server's address and your SSH setup."};
}

// 1 failure gives 1 s, 2 gives 2 s, and 7 or more gives 64 s, which is capped to 60; a count of 0
// or less also gives 1 s. Problems only the person can fix always get 60 s.
std::chrono::steady_clock::duration sshRestartDelay(int failuresInARow, SshReport::Problem problem) {
  constexpr auto kLongest = std::chrono::seconds(60);
  switch (problem) {
    case SshReport::Problem::HostKeyUnknown:
    case SshReport::Problem::HostKeyChanged:
    case SshReport::Problem::PassphraseNeeded:
    case SshReport::Problem::PermissionDenied:
      return kLongest;
    default:
      break;
  }
  const int doublings = std::clamp(failuresInARow - 1, 0, 6);
  return std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1) * (1 << doublings), kLongest);
}

// `run` names the launch whose callbacks may still change this tunnel; `process` is empty between
// runs.
struct SshTunnels::Tunnel {
  SshTarget target;
  State state;
  SshReport report;
  std::unique_ptr<SshSystem::Process> process;
  std::uint64_t run = 0;
};

SshTunnels::SshTunnels(Executor& executor, SshSystem& system, Log& log)
    : executor_(executor), system_(system), log_(log) {}

// The flag is cleared first, so exits reported or tasks posted afterwards do nothing. Destroying
// the processes signals each ssh that has not been reaped yet.
SshTunnels::~SshTunnels() {
  *alive_ = false;
  tunnels_.clear();  // ends every ssh
}

// Three changes before the post runs give one call. The flag is reset before the hook, so a change
// made from inside the hook posts again.
void SshTunnels::notify() {
  // Posted, so that the hook may call back into the tunnels; several changes in a row are told once.
  if (notifyPending_) return;
  notifyPending_ = true;
  executor_.post(Queue::Main, [this, alive = alive_] {
    if (!*alive) return;
    notifyPending_ = false;
    if (changed_) changed_();
  });
}

// An id whose target changed is erased in the first loop and started afresh in the second.
void SshTunnels::setTargets(const std::map<std::string, SshTarget>& targets) {
  bool changed = false;
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    const auto wanted = targets.find(it->first);
    if (wanted == targets.end() || !(wanted->second == it->second->target)) {
      log_.line("ssh tunnel for " + it->first + " to " + sshTargetText(it->second->target) + " ended");
      it = tunnels_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (const auto& [id, target] : targets) {
    if (tunnels_.count(id)) continue;
    auto tunnel = std::make_unique<Tunnel>();
    tunnel->target = target;
    tunnels_[id] = std::move(tunnel);
    launch(id);
    changed = true;
  }
  if (changed) notify();
}

const SshTunnels::State* SshTunnels::state(const std::string& id) const {
  const auto it = tunnels_.find(id);
  return it == tunnels_.end() ? nullptr : &it->second->state;
}

void SshTunnels::launch(const std::string& id) {
  Tunnel& t = *tunnels_.at(id);
  // One counter for all ids, so a run number never repeats.
  const std::uint64_t run = t.run = ++runs_;
  // Each run starts with a fresh report. The local port is kept across runs unless PortBusy
  // cleared it; a new one is 0 if none could be found.
  t.report = SshReport();
  if (t.state.localPort == 0) t.state.localPort = system_.freeLoopbackPort();
  t.state.phase = Phase::Starting;
  log_.line("ssh tunnel for " + id + ": connecting to " + sshTargetText(t.target) +
            ", SOCKS port 127.0.0.1:" + std::to_string(t.state.localPort));
  auto alive = alive_;
  // Lines of a stale run are ignored. The first ready line sets the state to Up once, clearing
  // reason, hint and key and resetting failures to 0.
  t.process = system_.start(
      sshArguments(t.target, t.state.localPort),
      [this, alive, id, run](const std::string& line) {
        if (!*alive) return;
        const auto it = tunnels_.find(id);
        if (it == tunnels_.end() || it->second->run != run) return;
        Tunnel& tunnel = *it->second;
        tunnel.report.feed(line);
        if (tunnel.report.ready() && tunnel.state.phase != Phase::Up) {
          tunnel.state = State{Phase::Up, tunnel.state.localPort, {}, {}, {}, {}, 0};
          log_.line("ssh tunnel for " + id + " is up through " + sshTargetText(tunnel.target));
          notify();
        }
      },
      [this, alive, id, run] {
        if (*alive) ended(id, run);
      });
}

// An exit of a stale run is ignored. Resetting the process runs after the reader has reaped ssh,
// so no signal is sent.
void SshTunnels::ended(const std::string& id, std::uint64_t run) {
  const auto it = tunnels_.find(id);
  if (it == tunnels_.end() || it->second->run != run) return;
  Tunnel& t = *it->second;
  t.process.reset();
  const bool wasUp = t.state.phase == Phase::Up;
  SshReport::Problem problem = t.report.problem();
  // An end that had no specific cause after the tunnel was up counts as a lost link.
  if (wasUp && (problem == SshReport::Problem::None || problem == SshReport::Problem::Other))
    problem = SshReport::Problem::LinkLost;
  const SshProblemText text = describeSshProblem(problem, t.report, t.target);
  // Counts from 0 after an Up, so the first drop waits 1 s.
  ++t.state.failuresInARow;
  t.state.reason = text.reason;
  t.state.hint = text.hint;
  t.state.keyType.clear();
  t.state.fingerprint.clear();
  if (problem == SshReport::Problem::PortBusy) t.state.localPort = 0;  // another one next time
  // Offered for acceptance only when ssh reported a fingerprint; otherwise the tunnel is Failed
  // with no key to accept.
  if (problem == SshReport::Problem::HostKeyUnknown && !t.report.fingerprint().empty()) {
    t.state.phase = Phase::HostKeyUnknown;
    t.state.keyType = t.report.keyType();
    t.state.fingerprint = t.report.fingerprint();
  } else {
    t.state.phase = Phase::Failed;
  }
  const auto delay = sshRestartDelay(t.state.failuresInARow, problem);
  log_.line("ssh tunnel for " + id + " ended: " + text.reason +
            (t.state.fingerprint.empty() ? "" : " (" + t.state.fingerprint + ")") + "; next try in " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s");
  const std::uint64_t endedRun = t.run;
  auto alive = alive_;
  // The retry goes ahead only if the same run has ended with no process running, so a launch from
  // acceptHostKey or a new target from setTargets cancels it.
  executor_.postAfter(Queue::Main, delay, [this, alive, id, endedRun] {
    if (!*alive) return;
    const auto again = tunnels_.find(id);
    if (again == tunnels_.end() || again->second->run != endedRun || again->second->process) return;
    launch(id);
    notify();
  });
  notify();
}

// The fingerprint must equal the one ssh reported. After the key is added, the tunnel relaunches
// only if no run started meanwhile, with failures reset so the back-off starts again at 1 s. If a
// retry had already relaunched, `done` still reports success.
void SshTunnels::acceptHostKey(const std::string& id, const std::string& fingerprint,
                               std::function<void(std::string)> done) {
  const auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return done("\"" + id + "\" is not an SSH server");
  const State& s = it->second->state;
  // Only a key that ssh found unknown is offered: a changed key is never replaced from here.
  if (s.phase != Phase::HostKeyUnknown) return done("no host key of \"" + id + "\" waits to be accepted");
  if (s.fingerprint != fingerprint)
    return done("the server presents the key " + s.fingerprint + ", not " + fingerprint);
  const SshTarget target = it->second->target;
  const std::uint64_t run = it->second->run;
  auto alive = alive_;
  system_.addKnownHostKey(
      target, s.keyType, fingerprint,
      [this, alive, id, target, run, fingerprint, done = std::move(done)](const std::string& error) {
        // `done` is called even when the supervisor is gone, with a reason, and `this` is not
        // touched then.
        if (!*alive) return done("the helper is stopping");
        if (!error.empty()) {
          log_.line("ssh host key " + fingerprint + " of " + sshTargetText(target) + " not added: " + error);
          return done(error);
        }
        log_.line("ssh host key " + fingerprint + " of " + sshTargetText(target) + " added to known_hosts");
        const auto again = tunnels_.find(id);
        if (again != tunnels_.end() && again->second->run == run && !again->second->process) {
          again->second->state.failuresInARow = 0;
          launch(id);
          notify();
        }
        done({});
      });
}

}  // namespace vw::helperd
