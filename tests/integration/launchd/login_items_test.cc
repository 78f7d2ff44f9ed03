// The login-item agent service adapter over the real service manager, with
// a bundle of the test's own whose helper is the test child.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "launchd_test_support.h"
#include "linux/servicemanagement/linux_service_management.h"

namespace vw::launchd::test {
namespace {

struct Unregistered {
  std::optional<std::string> error;
  std::thread::id thread;
};

class LoginItemsTest : public ::testing::Test {
 protected:
  LoginItemsTest() : bundle(makeBundle(home() + "/Applications/Veldway.app")) {}

  std::unique_ptr<LinuxServiceManagement> makeManagement(const std::string& bundlePath) {
    return std::make_unique<LinuxServiceManagement>(
        LinuxServiceManagement::Options{bundlePath, launchdPath(), home()});
  }
  int status() { return management->agentService(kAgentPlist)->status(); }
  Unregistered unregisterAndWait() {
    std::promise<Unregistered> done;
    auto result = done.get_future();
    management->agentService(kAgentPlist)->unregister([&done](std::optional<std::string> error) {
      done.set_value({std::move(error), std::this_thread::get_id()});
    });
    EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return result.get();
  }
  RunResult loginItems(std::vector<std::string> args) {
    args.insert(args.begin(), VW_TEST_LOGINITEMS);
    return run(args);
  }
  bool agentLoaded() { return launchctl({"print", uidDomain() + "/" + kAgentLabel}).rc == 0; }
  Record waitForHelper(size_t starts) {
    EXPECT_TRUE(waitUntil([starts] { return records().size() >= starts; })) << "the helper did not start";
    auto all = records();
    return all.empty() ? Record{} : all.back();
  }

  DaemonStopper stopper;
  std::string bundle;
  std::unique_ptr<LinuxServiceManagement> management = makeManagement(bundle);
};

TEST_F(LoginItemsTest, RegisteringStartsTheBundledHelperAsTheAgent) {
  EXPECT_EQ(status(), kAgentNotRegistered);
  EXPECT_EQ(management->agentService(kAgentPlist)->registerAgent(), std::nullopt);
  EXPECT_EQ(status(), kAgentEnabled);
  EXPECT_TRUE(agentLoaded());

  Record helper = waitForHelper(1);
  EXPECT_EQ(helper.args, std::vector<std::string>{bundle + "/Contents/Resources/bin/veldwayd"});
  EXPECT_EQ(helper.env["XPC_SERVICE_NAME"], kAgentLabel);
  EXPECT_EQ(helper.ppid, daemonPid());

  // The registration lives outside this process, as the system's does.
  auto another = makeManagement(bundle);
  EXPECT_EQ(another->agentService(kAgentPlist)->status(), kAgentEnabled);
}

TEST_F(LoginItemsTest, PropertyListMissingFromTheBundleIsNotFound) {
  auto service = management->agentService("dev.quillfern.absent.plist");
  EXPECT_EQ(service->status(), kAgentNotFound);
  auto error = service->registerAgent();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("dev.quillfern.absent.plist"), std::string::npos) << *error;
  EXPECT_EQ(service->status(), kAgentNotFound);
  EXPECT_EQ(management->agentService("../escape.plist")->status(), kAgentNotFound);

  fs::remove(bundle + "/Contents/Library/LaunchAgents/" + std::string(kAgentPlist));
  EXPECT_EQ(status(), kAgentNotFound);
  EXPECT_TRUE(management->agentService(kAgentPlist)->registerAgent());
}

TEST_F(LoginItemsTest, NewRegistrationWaitsForApprovalAndRunsOnceApproved) {
  ASSERT_EQ(loginItems({"require-approval", "on"}).rc, 0);
  EXPECT_EQ(management->agentService(kAgentPlist)->registerAgent(), std::nullopt);
  EXPECT_EQ(status(), kAgentRequiresApproval);
  EXPECT_FALSE(agentLoaded()) << "nothing runs before the user approves";
  EXPECT_TRUE(records().empty());
  EXPECT_NE(loginItems({"list"}).out.find("requires approval"), std::string::npos);

  RunResult approve = loginItems({"approve"});
  ASSERT_EQ(approve.rc, 0) << approve.err;
  EXPECT_EQ(status(), kAgentEnabled);
  EXPECT_TRUE(agentLoaded());
  waitForHelper(1);

  // The approval is the user's and stays: re-registering (as a rebootstrap
  // does) is enabled straight away.
  EXPECT_EQ(unregisterAndWait().error, std::nullopt);
  EXPECT_EQ(status(), kAgentNotRegistered);
  EXPECT_EQ(management->agentService(kAgentPlist)->registerAgent(), std::nullopt);
  EXPECT_EQ(status(), kAgentEnabled);
}

TEST_F(LoginItemsTest, UnregisterCompletesOnAnotherThreadOnceTheHelperIsGone) {
  ASSERT_EQ(management->agentService(kAgentPlist)->registerAgent(), std::nullopt);
  Record helper = waitForHelper(1);

  Unregistered result = unregisterAndWait();
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_NE(result.thread, std::this_thread::get_id());
  EXPECT_FALSE(alive(helper.pid));
  EXPECT_FALSE(agentLoaded());
  EXPECT_EQ(status(), kAgentNotRegistered);

  // Unregistering what is not registered reports an error, still exactly once.
  std::atomic<int> calls{0};
  std::promise<std::optional<std::string>> second;
  management->agentService(kAgentPlist)->unregister([&](std::optional<std::string> error) {
    ++calls;
    second.set_value(std::move(error));
  });
  auto error = second.get_future().get();
  EXPECT_TRUE(error);
  management.reset();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(LoginItemsTest, PendingUnregisterIsFinishedWhenTheManagementGoesAway) {
  ASSERT_EQ(management->agentService(kAgentPlist)->registerAgent(), std::nullopt);
  Record helper = waitForHelper(1);
  std::atomic<int> calls{0};
  // The service object goes right away, as each operation takes a fresh one.
  management->agentService(kAgentPlist)->unregister([&calls](std::optional<std::string>) { ++calls; });
  management.reset();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(alive(helper.pid));
}

// The application ends its process without unwinding; before that it drains
// the worker, so an unregister it only started (the update hook does not wait)
// still completes, and a worker that is stuck does not hold the exit.
TEST_F(LoginItemsTest, DrainingLetsAStartedUnregisterFinishAndGivesUpOnAStuckWorker) {
  ASSERT_EQ(management->agentService(kAgentPlist)->registerAgent(), std::nullopt);
  Record helper = waitForHelper(1);

  std::promise<void> release;
  management->runInBackground([gate = release.get_future().share()] { gate.wait(); });
  management->agentService(kAgentPlist)->unregister([](std::optional<std::string>) {});
  EXPECT_FALSE(management->drain(std::chrono::milliseconds(0))) << "the worker is held";
  EXPECT_EQ(status(), kAgentEnabled);

  release.set_value();
  EXPECT_TRUE(management->drain(std::chrono::seconds(30)));
  // Done by the time the drain returns, with the management still in place.
  EXPECT_EQ(status(), kAgentNotRegistered);
  EXPECT_FALSE(agentLoaded());
  EXPECT_FALSE(alive(helper.pid));
  EXPECT_TRUE(management->drain(std::chrono::milliseconds(0))) << "nothing left";
}

TEST_F(LoginItemsTest, RegisteringFromAnotherCopyReplacesTheAgent) {
  ASSERT_EQ(management->agentService(kAgentPlist)->registerAgent(), std::nullopt);
  Record first = waitForHelper(1);

  std::string moved = makeBundle(home() + "/Other/Veldway.app");
  auto other = makeManagement(moved);
  EXPECT_EQ(other->agentService(kAgentPlist)->status(), kAgentEnabled) << "registered, if from elsewhere";
  ASSERT_EQ(other->agentService(kAgentPlist)->registerAgent(), std::nullopt);
  Record second = waitForHelper(2);
  EXPECT_EQ(second.args, std::vector<std::string>{moved + "/Contents/Resources/bin/veldwayd"});
  // The register does not wait for the old helper's exit, only asks for it.
  EXPECT_TRUE(waitUntil([&] { return !alive(first.pid); }));
  EXPECT_TRUE(alive(second.pid));
}

TEST_F(LoginItemsTest, RegisteringAgainNeverWaitsForTheUnregisteredHelperToExit) {
  // Helpers started from now on take their time to exit on SIGTERM: until
  // the test creates the release file. Created at the end in any case, so
  // nothing is left waiting when an assertion fails.
  std::ofstream(home() + "/hold-on-term").close();
  struct Release {
    ~Release() { std::ofstream(home() + "/release").close(); }
  } releaseAtEnd;

  ASSERT_EQ(management->agentService(kAgentPlist)->registerAgent(), std::nullopt);
  const Record old = waitForHelper(1);

  std::promise<std::optional<std::string>> unregistered;
  auto unregisterDone = unregistered.get_future();
  management->agentService(kAgentPlist)->unregister([&unregistered](std::optional<std::string> error) {
    unregistered.set_value(std::move(error));
  });
  const std::string asked = home() + "/records/" + std::to_string(old.pid) + ".term";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(asked); })) << "the old helper was never asked to stop";

  // What the re-registration at launch does next. Off this thread, so that a
  // register that waited for the old helper fails the test instead of
  // hanging it.
  auto registered = std::async(std::launch::async,
                               [this] { return management->agentService(kAgentPlist)->registerAgent(); });
  const bool returned = registered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool oldStillExiting = alive(old.pid);
  const bool unregisterStillWaiting =
      unregisterDone.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  std::ofstream(home() + "/release").close();
  ASSERT_TRUE(returned) << "register blocked behind the unregister";
  EXPECT_EQ(registered.get(), std::nullopt);
  EXPECT_TRUE(oldStillExiting) << "register returned only after the old helper had exited";
  EXPECT_TRUE(unregisterStillWaiting) << "the unregister reported the old helper gone too early";

  // The new helper runs as the agent beside the old one, which then goes.
  const Record fresh = waitForHelper(2);
  EXPECT_NE(fresh.pid, old.pid);
  ASSERT_EQ(unregisterDone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(unregisterDone.get(), std::nullopt);
  EXPECT_FALSE(alive(old.pid));
  EXPECT_TRUE(alive(fresh.pid));
  EXPECT_EQ(status(), kAgentEnabled) << "the late unregister leaves the new registration alone";
  EXPECT_TRUE(agentLoaded());
}

TEST_F(LoginItemsTest, AServiceManagerThatStopsAnsweringCostsABoundedWait) {
  ASSERT_EQ(management->agentService(kAgentPlist)->registerAgent(), std::nullopt);
  waitForHelper(1);
  const pid_t daemon = daemonPid();
  ASSERT_GT(daemon, 0);
  // Stopped, the manager still accepts connections but never answers.
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resumeAtEnd{daemon};

  Client client(StatePaths(home()), launchdPath());
  std::string error;
  EXPECT_FALSE(client.call({{"op", "list"}}, Client::Start::Never, &error, std::chrono::milliseconds(200)));
  EXPECT_EQ(error, "the service manager did not answer within 0.2 s");
}

TEST_F(LoginItemsTest, OpeningLoginItemsIsRecorded) {
  const std::string log = home() + "/.veldway-platform/loginitems/opened.log";
  management->openSystemSettingsLoginItems();
  management->openSystemSettingsLoginItems();
  std::string text = slurp(log);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("Login Items opened"), std::string::npos);
}

}  // namespace
}  // namespace vw::launchd::test
