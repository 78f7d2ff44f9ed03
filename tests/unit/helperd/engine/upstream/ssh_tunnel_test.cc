// The SSH tunnels' supervisor on a fake system and virtual time: what ssh's
// standard error means, when a tunnel is started again, and that a host key
// is only ever added once the person accepted the very key ssh reported.

#include "helperd/engine/upstream/ssh_tunnel.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "helperd_fakes.h"
#include "support/virtual_time.h"

namespace vw::helperd {
namespace {

using namespace std::chrono_literals;
using Problem = SshReport::Problem;

// ssh -v's own words, as OpenSSH 9 prints them.
constexpr const char* kServerKey = "debug1: Server host key: ssh-ed25519 SHA256:Zm9vYmFyYmF6";
// Standard error of a run that met a host key missing from known_hosts. The key line gives the
// type and fingerprint, and the last two lines give the verdict.
constexpr const char* kUnknown[] = {
    kServerKey, "No ED25519 host key is known for [203.0.113.5]:2222 and you have requested strict checking.",
    "Host key verification failed."};
// A run whose stored host key no longer matches. Its key line is present too, so the tests can
// show that no fingerprint is offered in this case.
constexpr const char* kChanged[] = {
    kServerKey,
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@",
    "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @",
    "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!",
    "Host key for [203.0.113.5]:2222 has changed and you have requested strict checking.",
    "Host key verification failed."};
// A run that came up: authenticated and listening on the forwarded local port, with the ssh
// process still running afterwards.
constexpr const char* kUp[] = {"OpenSSH_9.2p1 Debian-2+deb12u10, OpenSSL 3.0.22 25 Aug 2026", kServerKey,
                               "Authenticated to 203.0.113.5 ([203.0.113.5]:2222) using \"publickey\".",
                               "debug1: Local forwarding listening on 127.0.0.1 port 40001."};

TEST(HelperdSshReportTest, StandardErrorBecomesAPlainReason) {
  struct Case {
    std::vector<std::string> lines;
    Problem problem;
    std::string reasonPart;  // in the reason, or the hint
  };
  // Reason and hint are joined, so the expected words may sit in either. Channel failures after a
  // successful authentication are ignored, a failed local bind is PortBusy, and a trailing
  // carriage return is tolerated. An unrecognised line is quoted in the reason as Other.
  const Case cases[] = {
      {{std::begin(kUnknown), std::end(kUnknown)}, Problem::HostKeyUnknown, "host key not known"},
      {{std::begin(kChanged), std::end(kChanged)}, Problem::HostKeyChanged, "has changed"},
      // The server took the key, but ssh could not use it without its passphrase.
      {{"debug1: Server accepts key: /home/me/.ssh/id_ed25519 ED25519 SHA256:abc explicit",
        "debug1: No more authentication methods to try.", "me@203.0.113.5: Permission denied (publickey)."},
       Problem::PassphraseNeeded,
       "add your key to the agent: ssh-add"},
      {{"me@203.0.113.5: Permission denied (publickey)."}, Problem::PermissionDenied, "authorized_keys"},
      {{"ssh: Could not resolve hostname nowhere.example: Name or service not known"},
       Problem::NameNotFound,
       "is not found"},
      {{"ssh: connect to host 203.0.113.5 port 2222: Connection refused"},
       Problem::Unreachable,
       "cannot reach"},
      {{"ssh: connect to host 203.0.113.5 port 2222: Connection timed out"},
       Problem::Unreachable,
       "cannot reach"},
      {{"ssh: connect to host 203.0.113.5 port 22: No route to host"}, Problem::Unreachable, "cannot reach"},
      {{std::begin(kUp), std::end(kUp)}, Problem::None, "ended"},
      // Through a working tunnel, a site that does not answer is no fault of the tunnel's.
      {{"Authenticated to 203.0.113.5 ([203.0.113.5]:2222) using \"publickey\".",
        "channel 3: open failed: connect failed: No route to host",
        "channel 4: open failed: connect failed: Connection refused"},
       Problem::None,
       "ended"},
      {{"Authenticated to 203.0.113.5 ([203.0.113.5]:2222) using \"publickey\".",
        "bind [127.0.0.1]:40001: Address already in use",
        "channel_setup_fwd_listener_tcpip: cannot listen to port: 40001",
        "Could not request local forwarding."},
       Problem::PortBusy,
       "port"},
      {{"Authenticated to 203.0.113.5 ([203.0.113.5]:2222) using \"publickey\".",
        "Timeout, server 203.0.113.5 not responding."},
       Problem::LinkLost,
       "was lost"},
      {{"Connection closed by 203.0.113.5 port 2222"}, Problem::LinkLost, "was lost"},
      {{"client_loop: send disconnect: Broken pipe"}, Problem::LinkLost, "was lost"},
      {{"kex_exchange_identification: read: Connection reset by peer\r"}, Problem::LinkLost, "was lost"},
      {{"Bad owner or permissions on /home/me/.ssh/config"}, Problem::Other, "Bad owner or permissions"},
  };
  const SshTarget target{"me", "203.0.113.5", 2222};
  for (const auto& c : cases) {
    SshReport report;
    for (const auto& line : c.lines) report.feed(line);
    EXPECT_EQ(report.problem(), c.problem) << c.lines.back();
    const SshProblemText text = describeSshProblem(report, target);
    EXPECT_NE((text.reason + " / " + text.hint).find(c.reasonPart), std::string::npos)
        << c.lines.back() << " -> " << text.reason << " / " << text.hint;
  }
  // Key type and fingerprint come from the Server host key line and are kept through the verdict
  // lines that follow it.
  SshReport unknown;
  for (const char* line : kUnknown) unknown.feed(line);
  EXPECT_EQ(unknown.keyType(), "ssh-ed25519");
  EXPECT_EQ(unknown.fingerprint(), "SHA256:Zm9vYmFyYmF6");
}

TEST(HelperdSshTunnelTest, CommandLineFailsRatherThanAsksAndKeepsTheHostAnOperand) {
  // The host begins with a dash, yet it must reach ssh as the destination: after "--" and last,
  // not read as an option.
  const auto argv = sshArguments(SshTarget{"me", "-oProxyCommand=x", 2222}, 40001);
  const std::string line = [&] {
    std::string out;
    for (const auto& a : argv) out += a + " ";
    return out;
  }();
  // BatchMode and strict host key checking make ssh fail instead of prompting, and
  // ExitOnForwardFailure makes a busy port end the run. -D opens a SOCKS forward on the chosen
  // loopback port, and the keep-alive options let a lost link be noticed.
  for (const char* part : {"-N ", "-D 127.0.0.1:40001 ", "BatchMode=yes ", "StrictHostKeyChecking=yes ",
                           "ExitOnForwardFailure=yes ", "ServerAliveInterval=", "ServerAliveCountMax=",
                           "-p 2222 ", "-l me ", "-- -oProxyCommand=x "})
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  EXPECT_EQ(argv.back(), "-oProxyCommand=x");
}

TEST(HelperdSshTunnelTest, RestartDelayDoublesToAMinuteAndWaitsLongestForWhatOnlyThePersonCanFix) {
  struct Case {
    int failures;
    Problem problem;
    std::chrono::seconds delay;
  };
  // Plain failures wait 1 s doubled for each failure in a row, capped at 60 s: 6 failures give 32
  // s, and 7 would give 64 s, so 60 s. Problems only the person can solve wait the full 60 s from
  // the first failure.
  const Case cases[] = {
      {1, Problem::LinkLost, 1s},          {2, Problem::Unreachable, 2s},
      {3, Problem::Unreachable, 4s},       {6, Problem::Unreachable, 32s},
      {7, Problem::Unreachable, 60s},      {40, Problem::NameNotFound, 60s},
      {1, Problem::HostKeyUnknown, 60s},   {1, Problem::HostKeyChanged, 60s},
      {1, Problem::PermissionDenied, 60s}, {1, Problem::PassphraseNeeded, 60s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sshRestartDelay(c.failures, c.problem), c.delay) << c.failures << " failures";
}

// A system whose ssh runs are driven by the test.
class FakeSsh final : public SshSystem {
 public:
  // One ssh run: its arguments, the callbacks the supervisor gave for each stderr line and for the
  // exit, and flags the tests read.
  struct Run {
    std::vector<std::string> argv;
    std::function<void(std::string)> line;
    std::function<void()> exited;
    bool killed = false;
    bool over = false;
  };
  class Handle final : public Process {
   public:
    explicit Handle(std::shared_ptr<Run> run) : run_(std::move(run)) {}
    // Dropping the handle of a run that has not ended counts as killing it, which is how the tests
    // observe a kill.
    ~Handle() override { run_->killed = !run_->over; }

   private:
    std::shared_ptr<Run> run_;
  };

  explicit FakeSsh(Executor& executor) : executor_(executor) {}
  std::unique_ptr<Process> start(const std::vector<std::string>& argv, std::function<void(std::string)> line,
                                 std::function<void()> exited) override {
    // Each start records a run. The supervisor owns the Handle, while the tests keep the shared
    // Run through runs.
    runs.push_back(std::make_shared<Run>(Run{argv, std::move(line), std::move(exited)}));
    return std::make_unique<Handle>(runs.back());
  }
  // Hands out 40001, then 40002 and so on, so a replaced port shows up in the state and the
  // arguments.
  std::uint16_t freeLoopbackPort() override { return nextPort++; }
  void addKnownHostKey(const SshTarget&, const std::string&, const std::string& fingerprint,
                       std::function<void(std::string)> done) override {
    added.push_back(fingerprint);
    // The result is posted, not given at once, so acceptHostKey's callback fires only when virtual
    // time runs, hence the runUntilIdle calls. An empty addError means success.
    executor_.post(Queue::Main, [this, done] { done(addError); });
  }

  // The last run says `lines` and ends.
  void say(const std::vector<std::string>& lines, bool end = true) {
    auto run = runs.back();
    for (const auto& l : lines) run->line(l);
    if (end) {
      // over is set before exited is called, so a handle dropped in reaction to the exit is not
      // counted as a kill.
      run->over = true;
      run->exited();
    }
  }

  std::vector<std::shared_ptr<Run>> runs;
  std::vector<std::string> added;
  std::string addError;
  std::uint16_t nextPort = 40001;

 private:
  Executor& executor_;
};

// Members are built in declaration order. The virtual time, which also serves as the executor,
// comes before the fake system and the supervisor that take references to it.
class HelperdSshTunnelsTest : public ::testing::Test {
 protected:
  vw::test::VirtualTime time_;
  FakeSsh ssh_{time_};
  test::RecordingLog log_;
  SshTunnels tunnels_{time_, ssh_, log_};
  const std::map<std::string, SshTarget> targets_{{"de", SshTarget{"me", "203.0.113.5", 2222}}};
};

TEST_F(HelperdSshTunnelsTest, RestartsWithBackOffAndStartsAfreshOnceItWasUp) {
  int changes = 0;
  tunnels_.setChanged([&] { ++changes; });
  // setTargets starts the ssh run at once, before any time passes.
  tunnels_.setTargets(targets_);
  ASSERT_EQ(ssh_.runs.size(), 1u);
  EXPECT_EQ(tunnels_.state("de")->phase, SshTunnels::Phase::Starting);

  // Unreachable three times: 1 s, 2 s, 4 s apart, and not a moment earlier.
  const std::chrono::seconds waits[] = {1s, 2s, 4s};
  for (const auto wait : waits) {
    ssh_.say({"ssh: connect to host 203.0.113.5 port 2222: Connection refused"});
    EXPECT_EQ(tunnels_.state("de")->phase, SshTunnels::Phase::Failed);
    const size_t before = ssh_.runs.size();
    // One millisecond short of the delay no new run exists, and the last millisecond starts it.
    time_.fastForwardBy(wait - 1ms);
    EXPECT_EQ(ssh_.runs.size(), before) << wait.count();
    time_.fastForwardBy(1ms);
    EXPECT_EQ(ssh_.runs.size(), before + 1) << wait.count();
  }
  // Four runs so far: the first plus three restarts.
  EXPECT_EQ(tunnels_.state("de")->failuresInARow, 3);

  ssh_.say({std::begin(kUp), std::end(kUp)}, /*end=*/false);
  EXPECT_EQ(tunnels_.state("de")->phase, SshTunnels::Phase::Up);
  EXPECT_EQ(tunnels_.state("de")->failuresInARow, 0);
  EXPECT_EQ(tunnels_.state("de")->localPort, 40001);  // the same port all along: the routes stay
  // The change callback may be posted, so time is run before the count is checked.
  time_.runUntilIdle();
  EXPECT_GT(changes, 0);

  // The link drops: back after a second, as if it had never failed before.
  ssh_.say({"Connection closed by 203.0.113.5 port 2222"});
  // The reason names the target as user@host:port.
  EXPECT_EQ(tunnels_.state("de")->reason, "the connection to me@203.0.113.5:2222 was lost");
  time_.fastForwardBy(1s);
  // The fifth run starts after one second, the first-failure delay again, because coming up reset
  // the count.
  EXPECT_EQ(ssh_.runs.size(), 5u);
}

TEST_F(HelperdSshTunnelsTest, ATakenLocalPortIsReplacedAndAnEndedProviderEndsItsSsh) {
  tunnels_.setTargets(targets_);
  ssh_.say({"Authenticated to 203.0.113.5 ([203.0.113.5]:2222) using \"publickey\".",
            "bind [127.0.0.1]:40001: Address already in use", "Could not request local forwarding."});
  // The port clash is PortBusy and is restarted after the first-failure second, with a fresh port
  // from freeLoopbackPort.
  time_.fastForwardBy(1s);
  ASSERT_EQ(ssh_.runs.size(), 2u);
  EXPECT_EQ(tunnels_.state("de")->localPort, 40002);
  // The fifth argument carries the forward's address, now with the new port.
  EXPECT_NE(ssh_.runs.back()->argv[4].find(":40002"), std::string::npos);

  // Removing the target kills its running ssh and forgets its state, and no restart follows even
  // ten minutes later.
  tunnels_.setTargets({});
  EXPECT_TRUE(ssh_.runs.back()->killed);
  EXPECT_EQ(tunnels_.state("de"), nullptr);
  time_.fastForwardBy(10min);
  EXPECT_EQ(ssh_.runs.size(), 2u);
}

TEST_F(HelperdSshTunnelsTest, OnlyTheUnknownKeySshReportedIsEverAddedAndThenTheTunnelStartsAtOnce) {
  tunnels_.setTargets(targets_);
  ssh_.say({std::begin(kUnknown), std::end(kUnknown)});
  // Pointer into the supervisor's state, read right after the run ended.
  const auto* state = tunnels_.state("de");
  ASSERT_EQ(state->phase, SshTunnels::Phase::HostKeyUnknown);
  EXPECT_EQ(state->fingerprint, "SHA256:Zm9vYmFyYmF6");

  struct Attempt {
    std::string id;
    std::string fingerprint;
    std::string addError;
    bool ok;
  };
  const Attempt attempts[] = {
      {"de", "SHA256:c29tZXRoaW5nZWxzZQ", "", false},  // not the key ssh was shown
      {"nl", "SHA256:Zm9vYmFyYmF6", "", false},        // no such tunnel
      {"de", "SHA256:Zm9vYmFyYmF6", "the server no longer presents the key", false},
      {"de", "SHA256:Zm9vYmFyYmF6", "", true},
  };
  // Each attempt sets the fake's add result, then runs time so the posted result arrives. A
  // fingerprint other than the reported one, or an unknown tunnel id, fails before any key is
  // added. A failed add is passed on, and a later attempt may still succeed, so the key is added
  // twice in all.
  for (const auto& a : attempts) {
    ssh_.addError = a.addError;
    std::string result = "not called";
    tunnels_.acceptHostKey(a.id, a.fingerprint, [&](std::string error) { result = std::move(error); });
    time_.runUntilIdle();
    EXPECT_EQ(result.empty(), a.ok) << a.fingerprint << ": " << result;
  }
  EXPECT_EQ(ssh_.added, (std::vector<std::string>{"SHA256:Zm9vYmFyYmF6", "SHA256:Zm9vYmFyYmF6"}));
  // Started at once, not after the minute's wait.
  EXPECT_EQ(ssh_.runs.size(), 2u);
  EXPECT_EQ(tunnels_.state("de")->phase, SshTunnels::Phase::Starting);
  // No further run appears in two minutes, because the new run has not ended, so nothing restarts
  // it.
  time_.fastForwardBy(2min);
  EXPECT_EQ(ssh_.runs.size(), 2u);
}

TEST_F(HelperdSshTunnelsTest, AChangedKeyIsNeverOfferedForAccepting) {
  tunnels_.setTargets(targets_);
  ssh_.say({std::begin(kChanged), std::end(kChanged)});
  const auto* state = tunnels_.state("de");
  EXPECT_EQ(state->phase, SshTunnels::Phase::Failed);
  // A changed key ends as Failed with no fingerprint kept, so nothing can be offered for
  // accepting.
  EXPECT_EQ(state->fingerprint, "");
  std::string result;
  tunnels_.acceptHostKey("de", "SHA256:Zm9vYmFyYmF6", [&](std::string error) { result = std::move(error); });
  time_.runUntilIdle();
  EXPECT_FALSE(result.empty());
  EXPECT_TRUE(ssh_.added.empty());
  // Tried again at the longest interval, so a fix made by hand is noticed.
  time_.fastForwardBy(59s);
  EXPECT_EQ(ssh_.runs.size(), 1u);
  // The 60 s delay for a host key problem is reached exactly here.
  time_.fastForwardBy(1s);
  EXPECT_EQ(ssh_.runs.size(), 2u);
}

}  // namespace
}  // namespace vw::helperd
