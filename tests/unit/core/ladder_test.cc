#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

#include "supervision_env.h"
#include "support/thread_pool_executor.h"

namespace vw {
namespace {

using test::FakeProcessRunner;
using test::FakeServiceManagement;
using test::HelperWorld;
using test::SupervisionEnv;
using Mode = FakeServiceManagement::UnregisterMode;

constexpr const char* kAnotherCopyHelper =
    "/Users/tester/Downloads/Veldway.app/Contents/Resources/bin/veldwayd";

// The world most ladder scenarios start from: the app installed in
// /Applications with its agent registered from there, and the session copy
// of the helper, if one runs, going away when it is sent SIGTERM.
void installedAndRegistered(SupervisionEnv& env) {
  env.services.setStatus(kAgentEnabled);
  env.defaults.set(VeldwayHelper::kAgentBundlePathKey, SupervisionEnv::kBundle);
  env.processTable.onSignal([&env](int pid, int signal) {
    if (signal == 15) env.world.stopPid(pid);
  });
}

// launchd brings the agent up `delay` after each successful registration.
void agentComesUpAfterRegister(SupervisionEnv& env, double delay, std::string version = "2.0") {
  env.services.onRegister([&env, delay, version] {
    env.world.stopAgent();
    env.time.postAfter(Queue::Default, seconds(delay), [&env, version] {
      env.world.startAgent({version, true, 800});
    });
  });
}

// The bundled helper can be started; once started it answers `delay` later
// (or never).
void spawnableHelper(SupervisionEnv& env, std::optional<double> answersAfter) {
  env.files.addFile(SupervisionEnv::kHelper, "", /*executable=*/true);
  env.processes.script(SupervisionEnv::kHelper, [&env, answersAfter](const SpawnOptions&) {
    FakeProcessRunner::Outcome o;
    o.keepsRunning = true;
    o.pid = 6000;
    if (answersAfter)
      env.time.postAfter(Queue::Default, seconds(*answersAfter), [&env] {
        env.world.startSession({"2.0", false, 6000});
      });
    return o;
  });
  env.processes.exits(SupervisionEnv::kLaunchctl, 0);
}

struct LadderRun {
  bool openLoginItemsIfNeeded = false;
  bool retrySessionRetire = false;
  bool result = true;
  double finishedAt = 0;  // virtual seconds since the run started
  // Log lines and platform effects of this run, in order.
  std::vector<std::string> events = {};
  // Changes to the world before this run starts.
  std::function<void(SupervisionEnv&)> before = {};
};

struct TimedEvent {
  std::string event = {};
  double at = {};  // since the run started
};

struct LadderCase {
  const char* name;
  std::function<void(SupervisionEnv&)> setup;
  std::vector<LadderRun> runs = {};
  // When given, the times of these events in the last run.
  std::vector<TimedEvent> timeline = {};
  // When given, the number of /status requests of the first run.
  std::optional<size_t> statusRequests = std::nullopt;
};

// Failures name the case rather than dumping its bytes.
void PrintTo(const LadderCase& c, std::ostream* os) { *os << c.name; }

class LadderTest : public ::testing::TestWithParam<LadderCase> {};

TEST_P(LadderTest, ClimbsTheRungsItsGuardsAllow) {
  const LadderCase& c = GetParam();
  SupervisionEnv env;
  c.setup(env);
  for (size_t i = 0; i < c.runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    const LadderRun& run = c.runs[i];
    if (run.before) run.before(env);
    env.journal.clear();
    env.http.clearRequests();
    const double start = env.time.elapsedSeconds();
    int calls = 0;
    std::optional<bool> result;
    double finishedAt = -1;
    env.helper.ensureRunning(run.openLoginItemsIfNeeded, run.retrySessionRetire, [&](bool ok) {
      ++calls;
      result = ok;
      finishedAt = env.time.elapsedSeconds() - start;
      EXPECT_NE(env.time.currentQueue(), Queue::Main);
    });
    EXPECT_EQ(calls, 0) << "completed on the caller's turn";
    ASSERT_TRUE(env.time.fastForwardUntilNoTasksRemain(std::chrono::minutes(5)));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, run.result);
    EXPECT_NEAR(finishedAt, run.finishedAt, 1e-6);
    EXPECT_EQ(env.events(), run.events);
    if (i == 0 && c.statusRequests) {
      EXPECT_EQ(env.http.requestsTo("/status").size(), *c.statusRequests);
    }
    if (i + 1 == c.runs.size()) {
      for (const auto& t : c.timeline) {
        auto at = env.journal.timeOf(t.event);
        ASSERT_TRUE(at.has_value()) << t.event;
        EXPECT_NEAR(*at - start, t.at, 1e-6) << t.event;
      }
    }
  }
}

const std::string kHandOver700 = "Veldway: helper pid 700 is a session copy; handing over to the LaunchAgent";
const std::string kRebootstrap1 = "Veldway: rebootstrap helper agent (was status=1)";
const std::string kReRegistered1 = "Veldway: helper agent re-registered (status=1)";
const std::string kSwitch =
    "Veldway: SMAppService agent enabled but not running; switching to the per-user agent";
const std::string kBootout = "spawn /bin/launchctl bootout gui/501/dev.quillfern.veldwayd.user";
const std::string kBootstrap =
    "spawn /bin/launchctl bootstrap gui/501 "
    "/Users/tester/Library/LaunchAgents/dev.quillfern.veldwayd.user.plist";
const std::string kUserAgentLoaded =
    "Veldway: per-user helper agent loaded from /Applications/Veldway.app/Contents/Resources/bin/veldwayd "
    "(bootstrap rc=0)";
const std::string kSpawnHelper = "spawn /Applications/Veldway.app/Contents/Resources/bin/veldwayd";
const std::string kSpawned = "Veldway: spawned bundled veldwayd pid=6000";

// The re-registration that every rung but the restart begins with, for an
// agent that is enabled and unregisters at once.
const std::vector<std::string> kReRegistration = {kRebootstrap1, "unregister", "unregistered", "register",
                                                  kReRegistered1};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A session copy of this very install answers as pid 700.
void sessionCopyOfThisInstall(SupervisionEnv& env, std::string version = "2.0") {
  env.world.startSession({version, false, 700});
  env.processTable.setProcess(700, SupervisionEnv::kHelper);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, LadderTest,
                         ::testing::Values(
                             LadderCase{"AgentOfTheAppsVersionIsAcceptedAtOnce",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          env.world.startAgent({"2.0", true, 800});
                                        },
                                        {{.result = true, .finishedAt = 0, .events = {}}},
                                        {},
                                        /*one probe pass: 8770 misses, 8771 answers*/ 2},
                             LadderCase{
                                 "SessionCopyInStableInstallHandsOverToTheAgent",
                                 [](SupervisionEnv& env) {
                                   installedAndRegistered(env);
                                   agentComesUpAfterRegister(env, 1.5);
                                   sessionCopyOfThisInstall(env);
                                 },
                                 {{.result = true,
                                   .finishedAt = 2.0,  // agent passes at 0 and 1 miss, the one at 2 finds it
                                   .events = concat({{kHandOver700}, kReRegistration, {"signal 700 15"}})}}},
                             LadderCase{
                                 "RetrySessionRetireRearmsTheHandOver",
                                 [](SupervisionEnv& env) {
                                   installedAndRegistered(env);
                                   agentComesUpAfterRegister(env, 1.5);
                                   sessionCopyOfThisInstall(env);
                                 },
                                 {{.result = true,
                                   .finishedAt = 2.0,
                                   .events = concat({{kHandOver700}, kReRegistration, {"signal 700 15"}})},
                                  // Another instance starts a session copy again; without the retry flag it
                                  // is accepted as it is.
                                  {.retrySessionRetire = false,
                                   .result = true,
                                   .finishedAt = 0,
                                   .events = {},
                                   .before =
                                       [](SupervisionEnv& env) {
                                         env.world.stopAgent();
                                         sessionCopyOfThisInstall(env);
                                       }},
                                  {.retrySessionRetire = true,
                                   .result = true,
                                   .finishedAt = 2.0,
                                   .events = concat({{kHandOver700}, kReRegistration, {"signal 700 15"}})}}},
                             LadderCase{"SessionCopyOutsideStableInstallGoesToTheVersionCheck",
                                        [](SupervisionEnv& env) {
                                          env.bundle.setPath("/Users/tester/Desktop/Veldway.app");
                                          env.world.startSession({"1.0", false, 700});
                                        },
                                        {{.result = true,
                                          .finishedAt = 0,
                                          .events = {"Veldway: helper 1.0 != app 2.0; restarting agent",
                                                     "Veldway: not registering the helper agent from "
                                                     "/Users/tester/Desktop/Veldway.app "
                                                     "(translocated or outside Applications)"}}}},
                             LadderCase{
                                 "HelperOfAnotherVersionIsRestartedOncePerRun",
                                 [](SupervisionEnv& env) {
                                   installedAndRegistered(env);
                                   env.world.startAgent({"1.0", true, 800});
                                   agentComesUpAfterRegister(env, 3.0, "1.0");
                                 },
                                 {{.openLoginItemsIfNeeded = true,
                                   .result = true,
                                   .finishedAt =
                                       3.0,  // the 20 x 1.0 s wait starts right after re-registering
                                   .events = concat({{"Veldway: helper 1.0 != app 2.0; restarting agent"},
                                                     kReRegistration})},
                                  {.result = true, .finishedAt = 0, .events = {}},
                                  {.retrySessionRetire = true,
                                   .result = true,
                                   .finishedAt = 0,
                                   .events = {}}}},
                             LadderCase{"HelperWithoutVersionIsShownAsPre1125",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          env.world.startAgent({"", true, 800});
                                          agentComesUpAfterRegister(env, 0.5, "");
                                        },
                                        {{.result = true,
                                          .finishedAt = 1.0,
                                          .events = concat(
                                              {{"Veldway: helper pre-1.12.5 != app 2.0; restarting agent"},
                                               kReRegistration})}}},
                             LadderCase{"RestartNeverOpensLoginItems",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          env.world.startAgent({"1.0", true, 800});
                                          env.services.registerSucceeds(kAgentRequiresApproval);
                                        },
                                        {{.openLoginItemsIfNeeded = true,
                                          .result = true,
                                          .finishedAt = 0,
                                          .events = {"Veldway: helper 1.0 != app 2.0; restarting agent",
                                                     kRebootstrap1, "unregister", "unregistered", "register",
                                                     "Veldway: helper agent re-registered (status=2)"}}}},
                             LadderCase{"BundleWithoutAVersionNeverRestarts",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          env.bundle.setInfo("CFBundleShortVersionString", std::nullopt);
                                          env.world.startAgent({"1.0", true, 800});
                                        },
                                        {{.result = true, .finishedAt = 0, .events = {}}}},
                             LadderCase{"BundleVersionThatIsNotAStringNeverRestarts",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          env.bundle.setInfo("CFBundleShortVersionString",
                                                             nlohmann::json(2.0));
                                          env.world.startAgent({"1.0", true, 800});
                                        },
                                        {{.result = true, .finishedAt = 0, .events = {}}}},
                             LadderCase{"NoHelperNoAgentSpawnsAfterHalfAMinuteAndTheSpawnedHelperAnswers",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          env.services.unregisterCompletes(Mode::Never);
                                          spawnableHelper(env, /*answersAfter=*/1.0);
                                        },
                                        {{.result = true,
                                          // spawned at 28.1; passes at 28.1, 28.45, 28.8 miss, 29.15 finds it
                                          .finishedAt = 29.15,
                                          .events = {kRebootstrap1,
                                                     "unregister", "register", kReRegistered1, kSwitch,
                                                     "unregister", kBootout, kBootstrap, kUserAgentLoaded, kSpawnHelper, kSpawned}}},
                                        {{"unregister", 0.0},
                                         {"register", 2.0},  // the unregister wait gives up after 2.0 s
                                         {kSwitch, 14.0},    // after 12 agent passes one second apart
                                         {kBootout, 16.0},   // the per-user install waits 2.0 s for the
                                                             // unregister too
                                         {kUserAgentLoaded, 16.0},
                                         {kSpawnHelper,
                                          28.1}}},  // 12 more agent passes, then the 0.1 s re-probe
                             LadderCase{"NoHelperNoAgentAndTheSpawnedHelperNeverAnswers",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          env.services.unregisterCompletes(Mode::Never);
                                          spawnableHelper(env, std::nullopt);
                                        },
                                        {{.result = false,
                                          .finishedAt = 32.3,  // 28.1 + 12 x 0.35
                                          .events = {kRebootstrap1, "unregister", "register", kReRegistered1,
                                                     kSwitch, "unregister", kBootout, kBootstrap,
                                                     kUserAgentLoaded, kSpawnHelper, kSpawned}}},
                                        {{kSwitch, 14.0}, {kUserAgentLoaded, 16.0}, {kSpawnHelper, 28.1}}},
                             LadderCase{
                                 "NonAgentHelperAppearingDuringTheAgentWaitIsAcceptedByTheQuickReprobe",
                                 [](SupervisionEnv& env) {
                                   env.services.setStatus(kAgentNotRegistered);
                                   env.services.registerSucceeds(kAgentRequiresApproval);
                                   // A session copy started by another instance comes up at 5 s.
                                   env.time.postAfter(Queue::Default, seconds(5), [&env] {
                                     env.world.startSession({"2.0", false, 900});
                                   });
                                 },
                                 {{.openLoginItemsIfNeeded = true,
                                   .result = true,
                                   .finishedAt =
                                       12.0,  // twelve agent passes fail; the re-probe at 12 s finds it
                                   .events = {"Veldway: rebootstrap helper agent (was status=0)", "register",
                                              "Veldway: helper agent re-registered (status=2)",
                                              "openLoginItems"}}}},
                             LadderCase{"HandOverThatBringsNoAgentEndsWithASessionHelper",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          env.defaults.set(VeldwayHelper::kAgentModeKey, "user");
                                          sessionCopyOfThisInstall(env);
                                          spawnableHelper(env, 0.2);
                                        },
                                        {{.result = true,
                                          // 12 agent passes, re-probe at 12.0, spawn at 12.1, found at 12.45
                                          .finishedAt = 12.45,
                                          .events = {kHandOver700, "unregister", "unregistered", kBootout,
                                                     kBootstrap, kUserAgentLoaded, "signal 700 15",
                                                     kSpawnHelper, kSpawned}}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two recoveries at once (the launch-time one and the wizard's) meet a stale
// session copy: between them they hand it over once and restart once.
TEST(LadderRaceTest, RacingLaddersTakeRungsOneAndTwoAtMostOnceEach) {
  SupervisionEnv env;
  installedAndRegistered(env);
  agentComesUpAfterRegister(env, 1.5, "1.0");
  sessionCopyOfThisInstall(env, "1.0");

  std::vector<std::optional<bool>> results(3);
  std::vector<int> calls(3, 0);
  for (int i = 0; i < 3; ++i)
    env.helper.ensureRunning(false, false, [&, i](bool ok) {
      ++calls[i];
      results[i] = ok;
    });
  ASSERT_TRUE(env.time.fastForwardUntilNoTasksRemain(std::chrono::minutes(5)));

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i], 1);
    EXPECT_EQ(results[i], true);
  }
  EXPECT_EQ(env.log.countStartingWith("Veldway: helper pid "), 1u);
  EXPECT_EQ(env.log.countStartingWith("Veldway: helper 1.0 != app 2.0; restarting agent"), 1u);
}

// The same race on real threads, so the thread sanitizer sees the flags and
// the recorded fields being reached from several threads at once.
class ThreadedHttp : public HttpClient {
 public:
  ThreadedHttp(Executor& executor, test::HelperWorld& world) : executor_(executor), world_(world) {}
  void send(HttpRequest request, HttpCompletion completion) override {
    auto [port, path] = test::FakeHttp::splitUrl(request.url);
    auto body = path == "/status" ? world_.statusBody(port) : std::nullopt;
    executor_.post(Queue::Default, [completion = std::move(completion), body] {
      completion(HttpResponse{body ? 200 : 0, body, body ? "" : "Could not connect to server"});
    });
  }

 private:
  Executor& executor_;
  test::HelperWorld& world_;
};

TEST(LadderRaceTest, RacingLaddersOnRealThreads) {
  constexpr int kLadders = 8;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::RecordingLog log;
    test::InMemoryDefaults defaults;
    test::FakeBundle bundle{SupervisionEnv::kBundle, "2.0"};
    test::MemoryFileSystem files{SupervisionEnv::kHome};
    test::FakeProcessRunner processes;
    test::FakeProcessTable processTable;
    test::HelperWorld world;
    std::atomic<int> completions{0};
    std::vector<std::atomic<int>> calls(kLadders);
    std::vector<std::atomic<bool>> results(kLadders);
    {
      test::ThreadPoolExecutor executor(4, /*timeScale=*/0.0005);
      ThreadedHttp http(executor, world);
      test::FakeServiceManagement services(executor);
      Platform platform;
      platform.executor = &executor;
      platform.clock = &executor;
      platform.http = &http;
      platform.defaults = &defaults;
      platform.log = &log;
      platform.bundle = &bundle;
      platform.processes = &processes;
      platform.processTable = &processTable;
      platform.files = &files;
      platform.serviceManagement = &services;
      VeldwayRelocate relocate(platform);
      VeldwayHelper helper(platform, relocate);
      // The pool stops before the supervisor and the fakes its tasks use go away.
      struct StopPool {
        test::ThreadPoolExecutor& pool;
        ~StopPool() { pool.shutdown(); }
      } stopPool{executor};

      services.setStatus(kAgentEnabled);
      defaults.set(VeldwayHelper::kAgentBundlePathKey, SupervisionEnv::kBundle);
      services.onRegister([&] {
        world.stopAgent();
        executor.postAfter(Queue::Default, seconds(1.5), [&] { world.startAgent({"1.0", true, 800}); });
      });
      processTable.setProcess(700, SupervisionEnv::kHelper);
      processTable.onSignal([&](int pid, int) { world.stopPid(pid); });
      world.startSession({"1.0", false, 700});

      std::vector<std::thread> callers;
      std::atomic<bool> go{false};
      for (int i = 0; i < kLadders; ++i)
        callers.emplace_back([&, i] {
          while (!go) std::this_thread::yield();
          helper.ensureRunning(i % 2 == 0, false, [&, i](bool ok) {
            results[i] = ok;
            ++calls[i];
            ++completions;
          });
        });
      go = true;
      for (auto& t : callers) t.join();

      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (completions < kLadders && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(completions.load(), kLadders) << "a ladder never completed";
      // Let completions that would wrongly come twice show up.
      executor.postAfter(Queue::Default, seconds(40), [] {});
      std::this_thread::sleep_for(executor.scaled(seconds(40)));
    }
    for (int i = 0; i < kLadders; ++i) {
      EXPECT_EQ(calls[i].load(), 1) << "ladder " << i;
      EXPECT_TRUE(results[i].load()) << "ladder " << i;
    }
    EXPECT_LE(log.countStartingWith("Veldway: helper pid 700 is a session copy"), 1u);
    EXPECT_LE(log.countStartingWith("Veldway: helper 1.0 != app 2.0; restarting agent"), 1u);
  }
}

}  // namespace
}  // namespace vw
