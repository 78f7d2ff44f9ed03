// The service manager at login: the autostart entry that starts it follows
// the jobs that persist, and a start from that entry loads what launchd
// loads at login. Real daemon, real tools, the test child as every program.

#include "linux/servicemanagement/login_start.h"

#include <gtest/gtest.h>

#include <set>

#include "launchd_test_support.h"
#include "linux/servicemanagement/linux_service_management.h"

namespace vw::launchd::test {
namespace {

// desktop-file-validate's output and exit status; "exit=0" alone when clean.
std::string validate(const std::string& entry) {
  RunResult r = run({"/bin/sh", "-c", "desktop-file-validate \"$0\" 2>&1; echo \"exit=$?\"", entry});
  return r.out;
}

// The Exec line of a desktop entry, split into its arguments (the paths the
// tests use need no unquoting).
std::vector<std::string> execOf(const std::string& entryText) {
  const auto at = entryText.find("\nExec=");
  if (at == std::string::npos) return {};
  std::istringstream line(entryText.substr(at + 6, entryText.find('\n', at + 1) - at - 6));
  std::vector<std::string> argv;
  for (std::string word; line >> word;) argv.push_back(word);
  return argv;
}

// The labels of the jobs the test child ran, by the service name it was given.
std::multiset<std::string> startedLabels() {
  std::multiset<std::string> out;
  for (const auto& r : records())
    out.insert(r.env.count("XPC_SERVICE_NAME") ? r.env.at("XPC_SERVICE_NAME") : "");
  return out;
}

class LoginStartTest : public ::testing::Test {
 protected:
  int status() { return management->agentService(kAgentPlist)->status(); }
  bool loaded(const std::string& label) { return launchctl({"print", uidDomain() + "/" + label}).rc == 0; }
  bool entryExists() { return fs::exists(LoginStart::entryPath(home())); }
  // What the desktop's session manager does at login.
  void logIn() {
    const auto argv = execOf(slurp(LoginStart::entryPath(home())));
    ASSERT_FALSE(argv.empty()) << "no autostart entry";
    RunResult r = run(argv);
    ASSERT_EQ(r.rc, 0) << r.err;
  }
  void clearRecords() {
    fs::remove_all(home() + "/records");
    fs::create_directories(home() + "/records");
  }

  DaemonStopper stopper;
  std::string bundle = makeBundle(home() + "/Applications/Veldway.app");
  std::unique_ptr<LinuxServiceManagement> management = std::make_unique<LinuxServiceManagement>(
      LinuxServiceManagement::Options{bundle, launchdPath(), home()});
  std::string agents = home() + "/Library/LaunchAgents";
};

// The entry is there exactly while something would be loaded at login, and
// it is a valid entry that starts this build's service manager.
TEST_F(LoginStartTest, TheAutostartEntryFollowsTheJobsThatPersist) {
  EXPECT_FALSE(entryExists());
  ASSERT_EQ(management->agentService(kAgentPlist)->registerAgent(), std::nullopt);
  ASSERT_TRUE(entryExists());
  const std::string text = slurp(LoginStart::entryPath(home()));
  EXPECT_EQ(text, LoginStart::entryText(launchdPath()));
  EXPECT_EQ(execOf(text), (std::vector<std::string>{launchdPath(), "--login"}));
  EXPECT_EQ(validate(LoginStart::entryPath(home())), "exit=0\n");

  // Off, it would not start at login: no entry. On again: back.
  ASSERT_EQ(management->loginItems().disable(kAgentPlist), std::nullopt);
  EXPECT_FALSE(entryExists());
  ASSERT_EQ(management->loginItems().approve(kAgentPlist), std::nullopt);
  EXPECT_TRUE(entryExists());

  // A LaunchAgent keeps it, also once the login item is gone.
  writeFile(agents + "/test.agent.plist", jobPlist("test.agent", {childPath()}));
  ASSERT_EQ(launchctl({"bootstrap", uidDomain(), agents + "/test.agent.plist"}).rc, 0);
  management->agentService(kAgentPlist)->unregister(nullptr);
  ASSERT_TRUE(management->drain(std::chrono::seconds(30)));
  EXPECT_EQ(status(), kAgentNotRegistered);
  EXPECT_TRUE(entryExists()) << "the LaunchAgent still starts at login";

  // Unloading leaves the file, which launchd loads at the next login.
  ASSERT_EQ(launchctl({"bootout", uidDomain() + "/test.agent"}).rc, 0);
  EXPECT_TRUE(entryExists());
  fs::remove(agents + "/test.agent.plist");
  EXPECT_EQ(launchctl({"bootout", uidDomain() + "/test.agent"}).rc, kExitNoSuchService);
  EXPECT_FALSE(entryExists()) << "nothing is left to start at login";
}

// Logging in with the service manager gone: the entry's command brings it
// back with the LaunchAgents and the enabled login items loaded, and starts
// those that run at load. A second login start finds it serving and adds
// only what it lacks.
TEST_F(LoginStartTest, ALoginLoadsTheLaunchAgentsAndEnabledLoginItems) {
  writeFile(agents + "/test.atload.plist",
            jobPlist("test.atload", {childPath()}, "\t<key>RunAtLoad</key><true/>\n"));
  writeFile(agents + "/test.ondemand.plist", jobPlist("test.ondemand", {childPath()}));
  writeFile(agents + "/notes.txt", "not a job");
  ASSERT_EQ(management->agentService(kAgentPlist)->registerAgent(), std::nullopt);
  ASSERT_TRUE(waitUntil([] { return records().size() == 1; }));

  DaemonStopper::stop();
  clearRecords();
  EXPECT_FALSE(loaded(kAgentLabel));

  logIn();
  EXPECT_TRUE(waitUntil([] {
    return startedLabels() == std::multiset<std::string>{kAgentLabel, "test.atload"};
  })) << records().size()
      << " starts";
  EXPECT_TRUE(loaded(kAgentLabel));
  EXPECT_TRUE(loaded("test.atload"));
  EXPECT_TRUE(loaded("test.ondemand")) << "loaded, though it does not run at load";
  EXPECT_EQ(status(), kAgentEnabled);
  const pid_t daemon = daemonPid();

  // Logging in again while it serves: nothing restarts, nothing doubles.
  fs::remove(agents + "/test.ondemand.plist");
  launchctl({"bootout", uidDomain() + "/test.atload"});
  logIn();
  EXPECT_TRUE(waitUntil([] { return startedLabels().count("test.atload") == 2; }));
  EXPECT_EQ(daemonPid(), daemon);
  EXPECT_EQ(startedLabels().count(kAgentLabel), 1u);

  // An item the person turned off stays off at the next login.
  ASSERT_EQ(management->loginItems().disable(kAgentPlist), std::nullopt);
  DaemonStopper::stop();
  clearRecords();
  logIn();
  EXPECT_TRUE(waitUntil([this] { return loaded("test.atload"); }));
  EXPECT_FALSE(loaded(kAgentLabel));
  EXPECT_EQ(status(), kAgentRequiresApproval);
}

// Turning an item off stops its helper; re-registering it (as the
// application's recovery does) does not bring it back; turning it on does.
TEST_F(LoginStartTest, AnItemTurnedOffStaysOffUntilTurnedOnAgain) {
  ASSERT_EQ(management->agentService(kAgentPlist)->registerAgent(), std::nullopt);
  ASSERT_TRUE(waitUntil([] { return records().size() == 1; }));
  const pid_t helper = records().front().pid;

  ASSERT_EQ(management->loginItems().disable(kAgentPlist), std::nullopt);
  EXPECT_EQ(status(), kAgentRequiresApproval);
  EXPECT_FALSE(loaded(kAgentLabel));
  EXPECT_TRUE(waitUntil([helper] { return !alive(helper); })) << "the helper still runs";

  management->agentService(kAgentPlist)->unregister(nullptr);
  ASSERT_TRUE(management->drain(std::chrono::seconds(30)));
  ASSERT_EQ(management->agentService(kAgentPlist)->registerAgent(), std::nullopt);
  EXPECT_EQ(status(), kAgentRequiresApproval);
  EXPECT_FALSE(loaded(kAgentLabel));

  ASSERT_EQ(management->loginItems().approve(kAgentPlist), std::nullopt);
  EXPECT_EQ(status(), kAgentEnabled);
  EXPECT_TRUE(waitUntil([] { return records().size() == 2; }));
  EXPECT_EQ(management->loginItems().disable("dev.quillfern.absent.plist"),
            "The login item dev.quillfern.absent.plist is not registered");
}

}  // namespace
}  // namespace vw::launchd::test
