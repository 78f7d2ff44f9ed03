// "restartEngine": straight to the helper when it can be used as it is,
// through the supervisor's recovery ladder (the real one, over fakes) when not.
#include <gtest/gtest.h>

#include <atomic>

#include "unit/core/supervision_env.h"
#include "unit/wizard/wizard_env.h"

namespace vw::test {
namespace {

// The wizard on the supervision fakes: an installed copy (a stable install)
// whose helpers follow HelperWorld's rules (session copy on 8770, agent on
// 8771), both accepting "/up".
class RestartThroughLadderTest : public ::testing::Test {
 protected:
  // Connects the scripted workspace and browser services to the supervision environment and marks
  // the agent as enabled. Signal 15 (SIGTERM) stops the matching pid in the helper world. Both
  // helper ports accept "/up" with 200 and an empty JSON body.
  RestartThroughLadderTest() {
    env_.platform.workspace = &workspace_;
    env_.platform.safari = &safari_;
    env_.services.setStatus(kAgentEnabled);
    env_.defaults.set(VeldwayHelper::kAgentBundlePathKey, SupervisionEnv::kBundle);
    env_.processTable.onSignal([this](int pid, int signal) {
      if (signal == 15) env_.world.stopPid(pid);
    });
    for (int port : {8770, 8771}) {
      env_.http.routePath(port, "/up", [](const HttpRequest&) {
        return std::optional<FakeHttp::Reply>(FakeHttp::Reply{200, std::string("{}"), Duration::zero()});
      });
    }
  }

  // launchd starts the agent 1.5 s after each registration.
  void agentComesUpAfterRegister() {
    // Each registration first stops any agent, then starts one 1.5 s later with version 2.0 and
    // pid 800.
    env_.services.onRegister([this] {
      env_.world.stopAgent();
      env_.time.postAfter(Queue::Default, seconds(1.5), [this] {
        env_.world.startAgent({"2.0", true, 800});
      });
    });
  }
  // Runs a session copy with the given pid and registers that pid in the process table as the
  // helper executable.
  void sessionCopy(int pid) {
    env_.world.startSession({"2.0", false, pid});
    env_.processTable.setProcess(pid, SupervisionEnv::kHelper);
  }

  // Runs every queued task, up to 5 minutes of clock time, and checks the completion fired exactly
  // once.
  std::optional<bool> restart() {
    std::optional<bool> result;
    int calls = 0;
    vc_.restartEngine([&](bool ok) {
      ++calls;
      result = ok;
    });
    EXPECT_TRUE(env_.time.fastForwardUntilNoTasksRemain(std::chrono::minutes(5)));
    EXPECT_EQ(calls, 1);
    return result;
  }
  std::vector<int> upPorts() const {
    std::vector<int> ports;
    for (auto& r : env_.http.requestsTo("/up")) ports.push_back(r.port);
    return ports;
  }

  // env_ comes first because the members after it are built from its clock, journal and services.
  SupervisionEnv env_;
  ScriptedWorkspace workspace_{env_.time, env_.journal};
  ScriptedSafari safari_{env_.time, env_.journal};
  RecordingWindow window_{env_.journal};
  RecordingWebView webView_{env_.journal};
  RecordingApplication app_{env_.journal};
  ViewController vc_{env_.platform, env_.helper, env_.relocate, window_, webView_, app_};
};

const std::string kHandOver700 = "Veldway: helper pid 700 is a session copy; handing over to the LaunchAgent";

TEST_F(RestartThroughLadderTest, SessionCopyInAStableInstallIsHandedOverBeforeTheRestart) {
  agentComesUpAfterRegister();
  sessionCopy(700);
  EXPECT_EQ(restart(), true);
  // The restart is sent to the agent on 8771, not to the session copy that was handed over.
  EXPECT_EQ(upPorts(), std::vector<int>{8771}) << "the restart goes to the agent the recovery brought up";
  EXPECT_EQ(env_.log.lines().front(), kHandOver700);
  EXPECT_GE(env_.services.registerCalls(), 1);
  const double upAt = env_.http.requestsTo("/up")[0].at;
  // The restart is sent only after the registration that brings the agent up.
  EXPECT_GT(upAt, *env_.journal.timeOf("register"));
}

TEST_F(RestartThroughLadderTest, TheRestartReArmsTheHandOverThatTheLaunchAlreadyDid) {
  agentComesUpAfterRegister();
  sessionCopy(700);
  // The launch-time recovery hands the first session copy over.
  env_.helper.ensureRunning(false, false, [](bool) {});
  ASSERT_TRUE(env_.time.fastForwardUntilNoTasksRemain(std::chrono::minutes(5)));
  ASSERT_EQ(env_.log.countStartingWith(kHandOver700), 1u);

  // Later another session copy takes the first port.
  sessionCopy(700);
  // Clearing here means upPorts counts only the restart's requests.
  env_.http.clearRequests();
  EXPECT_EQ(restart(), true);
  // A second hand-over line shows the restart ran the hand-over again.
  EXPECT_EQ(env_.log.countStartingWith(kHandOver700), 2u);
  EXPECT_EQ(upPorts(), std::vector<int>{8771});
}

TEST_F(RestartThroughLadderTest, NoHelperAndAFailingRecoverySendsNoRestart) {
  // No helper answers, and nothing starts the agent after it is registered.
  EXPECT_EQ(restart(), false);
  EXPECT_TRUE(env_.http.requestsTo("/up").empty());
  EXPECT_GE(env_.services.registerCalls(), 1) << "the recovery did run";
}

TEST_F(RestartThroughLadderTest, RecoveryThatSucceedsWithNobodyAnsweringAfterwardsFails) {
  // The agent answers one status request, the recovery's, and is gone by the
  // wizard's own scan.
  auto up = std::make_shared<std::atomic<bool>>(false);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // up turns true 1.5 s after each registration.
  env_.services.onRegister(
      [this, up] { env_.time.postAfter(Queue::Default, seconds(1.5), [up] { *up = true; }); });
  env_.http.routePath(8771, "/status", [up, answered](const HttpRequest&) {
    // exchange(true) returns the previous value, so only the first request after up gets a reply;
    // every later one gets status 0.
    if (!*up || answered->exchange(true))
      return std::optional<FakeHttp::Reply>(FakeHttp::Reply{0, std::nullopt, Duration::zero()});
    return std::optional<FakeHttp::Reply>(
        FakeHttp::Reply{200, helperStatus("2.0", true, 800).dump(), Duration::zero()});
  });
  // The recovery got its one answer, but the wizard's own scan then finds nobody, so no /up is
  // sent.
  EXPECT_EQ(restart(), false);
  EXPECT_TRUE(answered->load());
  EXPECT_TRUE(env_.http.requestsTo("/up").empty());
}

// Without the ladder: the first answering helper is restarted as it is.
struct UpCase {
  const char* name;
  bool launchAgent;
  const char* bundlePath;
  int upStatus;  // 0: the request hangs until its time-out
  bool result;
};

class RestartDirectTest : public WizardTest, public ::testing::WithParamInterface<UpCase> {};

TEST_P(RestartDirectTest, SendsUpToTheAnsweringHelper) {
  const auto& c = GetParam();
  bundle_.path = c.bundlePath;
  // The helper answers on the first port, with launchAgent set as the case says.
  helperOn(8770, {{"launchAgent", c.launchAgent}});
  http_.routePath(8770, "/up", [status = c.upStatus](const HttpRequest&) {
    // An empty optional sends no reply, so the request hangs until its 2.5 s timeout.
    if (status == 0) return std::optional<FakeHttp::Reply>();
    return std::optional<FakeHttp::Reply>(FakeHttp::Reply{status, std::string("{}"), Duration::zero()});
  });
  std::optional<bool> result;
  vc_->restartEngine([&](bool ok) { result = ok; });
  settle();
  // Only 200 counts as success; 204, 500 and a timeout all report false.
  EXPECT_EQ(result, c.result);
  // The scan stops at 8770, the first port that answers.
  ASSERT_EQ(http_.requestsTo("/status").size(), 1u) << "one scan, stopped at the first port";
  auto ups = http_.requestsTo("/up");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].method, "POST");
  EXPECT_EQ(ups[0].jsonBody(), nlohmann::json::object());
  EXPECT_EQ(ups[0].timeout, seconds(2.5));
  EXPECT_TRUE(log_.lines().empty()) << "no recovery ran";
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RestartDirectTest,
    ::testing::Values(UpCase{"AgentOk", true, "/Applications/Veldway.app", 200, true},
                      UpCase{"AgentNoContent", true, "/Applications/Veldway.app", 204, false},
                      UpCase{"AgentServerError", true, "/Applications/Veldway.app", 500, false},
                      UpCase{"AgentTimesOut", true, "/Applications/Veldway.app", 0, false},
                      UpCase{"SessionCopyOfATranslocatedApp", false,
                             "/private/var/folders/x/AppTranslocation/1/d/Veldway.app", 200, true},
                      UpCase{"SessionCopyOfADownloadedApp", false, "/Users/tester/Downloads/Veldway.app", 200,
                             true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw::test
