// The real launchctl and vw-launchd, with real job processes, in an isolated
// $HOME and PID namespace.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "launchd_test_support.h"

namespace vw::launchd::test {
namespace {

// Each test writes its property lists under home()/jobs and drives the real launchctl binary; the
// stopper member lives as long as the test.
class LaunchctlTest : public ::testing::Test {
 protected:
  std::string plistAt(const std::string& name, const std::string& text) {
    std::string path = home() + "/jobs/" + name + ".plist";
    writeFile(path, text);
    return path;
  }
  // A job running the test child, waiting until it is signalled.
  std::string sleeperPlist(const std::string& label,
                           const std::string& extra = "<key>RunAtLoad</key><true/>") {
    // extra defaults to RunAtLoad so the job starts on bootstrap; passing "" leaves it loaded but
    // idle, and anything else replaces that key entirely.
    return plistAt(label, jobPlist(label, {childPath()}, extra));
  }
  // The "<domain>/<label>" form that print and bootout take for a single service.
  std::string target(const std::string& label) { return uidDomain() + "/" + label; }

  // count is the total number of starts recorded so far across all jobs, so waitForRecord(2) after
  // a kill waits for the restart. On timeout it returns the latest record, or an empty Record when
  // none exists, so callers never index an empty list.
  Record waitForRecord(size_t count) {
    EXPECT_TRUE(waitUntil([count] { return records().size() >= count; }))
        << "the job did not start (" << records().size() << " of " << count << " starts)";
    auto all = records();
    return all.empty() ? Record{} : all.back();
  }

  DaemonStopper stopper;
};

TEST_F(LaunchctlTest, ExitCodesFollowLaunchctl) {
  const std::string plist = sleeperPlist("dev.test.codes");
  const std::string broken = plistAt("broken", "this is not a property list");
  const std::string noLabel = plistAt("nolabel", jobPlist("", {childPath()}));
  // A gui domain for a uid one above the caller's, which launchctl must refuse with 1.
  const std::string other = "gui/" + std::to_string(::getuid() + 1);
  struct Step {
    std::vector<std::string> args;
    int rc;
  };
  // The steps run in order and share state. print and bootout give 113 before the bootstrap, a
  // second bootstrap of the same plist gives 5, and the label goes back to 113 after bootout.
  // Malformed command lines give 64.
  const Step steps[] = {
      {{"print", target("dev.test.codes")}, 113},
      {{"bootout", target("dev.test.codes")}, 113},
      {{"bootstrap", uidDomain(), plist}, 0},
      {{"bootstrap", uidDomain(), plist}, 5},  // already loaded
      {{"print", target("dev.test.codes")}, 0},
      {{"print", uidDomain()}, 0},
      {{"print", target("dev.test.other")}, 113},
      {{"bootstrap", uidDomain(), broken}, 5},
      {{"bootstrap", uidDomain(), noLabel}, 5},
      {{"bootstrap", uidDomain(), home() + "/jobs/missing.plist"}, 5},
      {{"bootout", target("dev.test.codes")}, 0},
      {{"print", target("dev.test.codes")}, 113},
      {{"bootout", target("dev.test.codes")}, 113},
      // Another user's domain is refused, whatever the verb.
      {{"bootstrap", other, plist}, 1},
      {{"print", other + "/dev.test.codes"}, 1},
      {{"bootout", other + "/dev.test.codes"}, 1},
      // Usage errors.
      {{}, 64},
      {{"frobnicate", uidDomain()}, 64},
      {{"print"}, 64},
      {{"print", "system/dev.test.codes"}, 64},
      {{"print", "gui/abc/dev.test.codes"}, 64},
      {{"bootstrap", uidDomain()}, 64},
      {{"bootstrap", target("dev.test.codes"), plist}, 64},
  };
  for (const auto& step : steps) {
    std::string shown;
    for (const auto& a : step.args) shown += a + " ";
    SCOPED_TRACE(shown);
    RunResult r = launchctl(step.args);
    EXPECT_EQ(r.rc, step.rc) << r.err;
    // Every refused call must explain itself on stderr.
    if (step.rc != 0) {
      EXPECT_FALSE(r.err.empty());
    }
  }
}

// Calls that only read or remove must not create the manager: no socket file appears and
// daemonPid() stays -1.
TEST_F(LaunchctlTest, PrintAndBootoutDoNotStartAServiceManager) {
  EXPECT_EQ(launchctl({"print", target("dev.test.none")}).rc, 113);
  EXPECT_EQ(launchctl({"bootout", target("dev.test.none")}).rc, 113);
  EXPECT_EQ(launchctl({"print", uidDomain()}).rc, 0);
  EXPECT_FALSE(fs::exists(home() + "/.veldway-platform/launchd/launchd.sock"));
  EXPECT_EQ(daemonPid(), -1);
}

TEST_F(LaunchctlTest, StartsTheProgramWithTheServiceNameInALaunchdLikeEnvironment) {
  // Set in this process so that launchctl inherits it; the job must not see it, because its
  // environment comes from the plist and the manager, not from the caller.
  ASSERT_EQ(::setenv("VW_CALLER_ONLY", "from-the-caller", 1), 0);
  const std::string plist = sleeperPlist(
      "dev.test.env",
      "<key>RunAtLoad</key><true/>"
      "<key>EnvironmentVariables</key><dict><key>VW_JOB_SETTING</key><string>on</string></dict>");
  RunResult r = launchctl({"bootstrap", uidDomain(), plist});
  ::unsetenv("VW_CALLER_ONLY");
  ASSERT_EQ(r.rc, 0) << r.err;

  Record job = waitForRecord(1);
  EXPECT_EQ(job.env["XPC_SERVICE_NAME"], "dev.test.env");
  EXPECT_EQ(job.env["VW_JOB_SETTING"], "on");
  EXPECT_EQ(job.env["HOME"], home());
  EXPECT_EQ(job.env.count("VW_CALLER_ONLY"), 0u) << "the caller's environment reached the job";
  // The job runs from / with exactly the program path as its argument list.
  EXPECT_EQ(job.cwd, "/");
  EXPECT_EQ(job.args, std::vector<std::string>{childPath()});

  RunResult print = launchctl({"print", target("dev.test.env")});
  ASSERT_EQ(print.rc, 0);
  EXPECT_NE(print.out.find("state = running"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("pid = " + std::to_string(job.pid)), std::string::npos) << print.out;
}

TEST_F(LaunchctlTest, JobWithoutRunAtLoadIsLoadedButNotStarted) {
  // Passing "" drops RunAtLoad, so bootstrap only loads the job.
  const std::string plist = sleeperPlist("dev.test.ondemand", "");
  ASSERT_EQ(launchctl({"bootstrap", uidDomain(), plist}).rc, 0);
  RunResult print = launchctl({"print", target("dev.test.ondemand")});
  ASSERT_EQ(print.rc, 0);
  EXPECT_NE(print.out.find("state = not running"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("runs = 0"), std::string::npos) << print.out;
  EXPECT_TRUE(records().empty());
}

TEST_F(LaunchctlTest, KeptAliveJobIsStartedAgainAfterItIsKilled) {
  const std::string plist = sleeperPlist(
      "dev.test.keepalive", "<key>KeepAlive</key><true/><key>ThrottleInterval</key><integer>0</integer>");
  ASSERT_EQ(launchctl({"bootstrap", uidDomain(), plist}).rc, 0);
  Record first = waitForRecord(1);
  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  Record second = waitForRecord(2);
  EXPECT_NE(second.pid, first.pid);
  EXPECT_TRUE(alive(second.pid));
  RunResult print = launchctl({"print", target("dev.test.keepalive")});
  EXPECT_NE(print.out.find("runs = 2"), std::string::npos) << print.out;
  // print reports both the second run and the signal that ended the first.
  EXPECT_NE(print.out.find("last terminating signal = Killed: 9"), std::string::npos) << print.out;
}

TEST_F(LaunchctlTest, JobThatKeepsExitingIsThrottledByTheRunningDaemon) {
  // The throttle's arithmetic is covered in virtual time; this checks that the
  // daemon's loop honours it. The child notes its start after exec, which
  // takes longer on some starts than on others, so the bound leaves room for
  // that: without the throttle the restarts would follow within milliseconds.
  const std::string plist = plistAt(
      "throttled", jobPlist("dev.test.throttled", {childPath(), "--exit", "3"},
                            "<key>KeepAlive</key><true/><key>ThrottleInterval</key><integer>1</integer>"));
  ASSERT_EQ(launchctl({"bootstrap", uidDomain(), plist}).rc, 0);
  // Three starts means two throttled restarts; bootout comes before reading the records so the
  // list stops growing.
  waitForRecord(3);
  ASSERT_EQ(launchctl({"bootout", target("dev.test.throttled")}).rc, 0);
  auto all = records();
  ASSERT_GE(all.size(), 3u);
  for (size_t i = 1; i < all.size(); ++i) {
    // With a 1-second interval the starts fall near 0 s, 1 s and 2 s, so each gap of about 1e9 ns
    // clears the 5e8 ns bound even when exec is slow.
    EXPECT_GE(all[i].startNs - all[i - 1].startNs, 500'000'000LL) << "start " << i << " came too soon";
  }
}

TEST_F(LaunchctlTest, JobOutlivesTheProcessThatLoadedIt) {
  const std::string plist = sleeperPlist("dev.test.survivor");
  // Loaded from a shell that exits right after; the job must not go with it.
  RunResult shell =
      run({"/bin/sh", "-c", "\"$0\" bootstrap \"$1\" \"$2\"; echo $$", launchctlPath(), uidDomain(), plist});
  ASSERT_EQ(shell.rc, 0) << shell.err;
  pid_t shellPid = std::stoi(shell.out);
  Record job = waitForRecord(1);
  pid_t manager = daemonPid();

  EXPECT_FALSE(alive(shellPid));
  EXPECT_TRUE(alive(job.pid));
  // The job is parented to the manager, not to the shell or this test, and both the job and the
  // manager lead their own sessions.
  EXPECT_EQ(job.ppid, manager) << "the service manager is the job's parent";
  EXPECT_NE(manager, ::getpid());
  EXPECT_EQ(job.sid, job.pid) << "the job leads a session of its own";
  EXPECT_EQ(::getsid(manager), manager) << "the service manager leads a session of its own";
  EXPECT_NE(::getsid(manager), ::getsid(0));
}

TEST_F(LaunchctlTest, BootoutStopsTheJobBeforeItReturnsAndItIsNotRestarted) {
  const std::string plist = sleeperPlist("dev.test.stop", "<key>KeepAlive</key><true/>");
  ASSERT_EQ(launchctl({"bootstrap", uidDomain(), plist}).rc, 0);
  Record job = waitForRecord(1);
  RunResult r = launchctl({"bootout", target("dev.test.stop")});
  ASSERT_EQ(r.rc, 0) << r.err;
  // bootout is synchronous: the job must already be dead when it returns, even with KeepAlive set.
  EXPECT_FALSE(alive(job.pid)) << "bootout returned while the job still ran";
  EXPECT_EQ(launchctl({"print", target("dev.test.stop")}).rc, 113);
  // The label is free for the next bootstrap, as the per-user agent's reload needs.
  ASSERT_EQ(launchctl({"bootstrap", uidDomain(), plist}).rc, 0);
  // The second start overall is the fresh run of the reloaded job.
  waitForRecord(2);
}

TEST_F(LaunchctlTest, BootoutByPropertyListPath) {
  const std::string plist = sleeperPlist("dev.test.bypath");
  ASSERT_EQ(launchctl({"bootstrap", uidDomain(), plist}).rc, 0);
  // bootout also accepts a domain plus the plist path instead of a service target.
  EXPECT_EQ(launchctl({"bootout", uidDomain(), plist}).rc, 0);
  EXPECT_EQ(launchctl({"print", target("dev.test.bypath")}).rc, 113);
}

TEST_F(LaunchctlTest, ShutdownStopsEveryJobAndTheNextCallStartsAFreshManager) {
  ASSERT_EQ(launchctl({"bootstrap", uidDomain(), sleeperPlist("dev.test.a")}).rc, 0);
  ASSERT_EQ(launchctl({"bootstrap", uidDomain(), sleeperPlist("dev.test.b")}).rc, 0);
  waitForRecord(2);
  pid_t first = daemonPid();
  // Stopping the manager must take every job with it, checked through the recorded pids.
  DaemonStopper::stop();
  for (const auto& job : records()) EXPECT_FALSE(alive(job.pid));
  EXPECT_FALSE(alive(first));

  // Jobs are not remembered across a restart of the manager, as in a new
  // login session.
  EXPECT_EQ(launchctl({"print", target("dev.test.a")}).rc, 113);
  ASSERT_EQ(launchctl({"bootstrap", uidDomain(), sleeperPlist("dev.test.a")}).rc, 0);
  // The bootstrap after the stop launches a new manager, seen as a different pid.
  EXPECT_NE(daemonPid(), first);
  EXPECT_EQ(launchctl({"print", target("dev.test.a")}).rc, 0);
}

TEST_F(LaunchctlTest, ConcurrentFirstCallsShareOneManager) {
  std::vector<std::string> plists;
  for (int i = 0; i < 4; ++i) plists.push_back(sleeperPlist("dev.test.race" + std::to_string(i)));
  std::vector<std::thread> threads;
  std::vector<int> rcs(plists.size(), -1);
  for (size_t i = 0; i < plists.size(); ++i) {
    // Each thread makes a possible first call at the same moment and writes only its own slot in
    // rcs. The single print at the end must list all four labels, so every bootstrap reached the
    // same manager.
    threads.emplace_back([&, i] { rcs[i] = launchctl({"bootstrap", uidDomain(), plists[i]}).rc; });
  }
  for (auto& t : threads) t.join();
  for (int rc : rcs) EXPECT_EQ(rc, 0);
  RunResult list = launchctl({"print", uidDomain()});
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(list.out.find("dev.test.race" + std::to_string(i)), std::string::npos) << list.out;
  }
}

TEST(LaunchdHelpTest, EveryToolSaysWhatItStandsIn) {
  // Each of the three tools must exit 0 on --help and print text containing "Stands in for".
  for (const auto& tool : {launchctlPath(), launchdPath(), std::string(VW_TEST_LOGINITEMS)}) {
    SCOPED_TRACE(tool);
    RunResult r = run({tool, "--help"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("Stands in for"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace vw::launchd::test
