/*
 * Drives VeldwayHelper::ensureRunning through its recovery ladder in a SupervisionEnv whose
 * virtual time is run forward until no tasks remain. Each parameterised case sets up the fake
 * world, then performs one or more runs in the same env. Each run is checked for a single deferred
 * completion, its result, its finishing time and its ordered log and platform events, and
 * optionally for event times and /status request counts. The race tests start several ladders at
 * once, first on virtual time and then on a real thread pool whose HTTP answers come from a thread
 * each. They check that every completion arrives exactly once and that the hand-over and restart
 * lines appear the expected number of times.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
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
  // The agent is reported enabled and registered from this bundle's own path, which is what the
  // hand-over and version-restart cases need in order to treat the agent as theirs.
  env.services.setStatus(kAgentEnabled);
  env.defaults.set(VeldwayHelper::kAgentBundlePathKey, SupervisionEnv::kBundle);
  // Only signal 15 stops a process; any other signal number leaves the world unchanged.
  env.processTable.onSignal([&env](int pid, int signal) {
    if (signal == 15) env.world.stopPid(pid);
  });
}

// launchd brings the agent up `delay` after each successful registration.
void agentComesUpAfterRegister(SupervisionEnv& env, double delay, std::string version = "2.0") {
  // Each registration first removes the current agent, so a restarting ladder cannot find the old
  // one, and starts the new agent `delay` virtual seconds later with the given version.
  env.services.onRegister([&env, delay, version] {
    env.world.stopAgent();
    // Posted through virtual time, so it runs only while the test fast-forwards, at exactly its
    // scheduled moment.
    env.time.postAfter(Queue::Default, seconds(delay), [&env, version] {
      env.world.startAgent({version, true, 800});
    });
  });
}

// The bundled helper can be started; once started it answers `delay` later
// (or never).
void spawnableHelper(SupervisionEnv& env, std::optional<double> answersAfter) {
  // The helper binary must exist and be executable before the ladder will spawn it.
  env.files.addFile(SupervisionEnv::kHelper, "", /*executable=*/true);
  // Every spawn reports pid 6000 still running. With a delay, that pid then answers as a session
  // copy of version 2.0; with nullopt it never answers.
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
  // launchctl exits 0, so the per-user bootout and bootstrap succeed, as the "bootstrap rc=0" line
  // expects.
  env.processes.exits(SupervisionEnv::kLaunchctl, 0);
}

// One ensureRunning call and what it must produce; the fields default to a run that succeeds at
// once with no events.
struct LadderRun {
  // The first flag passed to ensureRunning.
  bool openLoginItemsIfNeeded = false;
  // The second flag passed to ensureRunning.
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

// Cases are written with positional braces, so the order name, setup, runs, timeline,
// statusRequests must stay as it is.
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

// All runs of a case share one env, so a later run starts from the world, defaults and
// registrations the earlier runs left.
TEST_P(LadderTest, ClimbsTheRungsItsGuardsAllow) {
  const LadderCase& c = GetParam();
  SupervisionEnv env;
  c.setup(env);
  for (size_t i = 0; i < c.runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    const LadderRun& run = c.runs[i];
    if (run.before) run.before(env);
    // Journal and request log are cleared so events, timeline and /status counts cover this run
    // only.
    env.journal.clear();
    env.http.clearRequests();
    // finishedAt and timeline times are measured from this point, not from the env's creation.
    const double start = env.time.elapsedSeconds();
    int calls = 0;
    std::optional<bool> result;
    double finishedAt = -1;
    // The completion must not run on the Main queue.
    env.helper.ensureRunning(run.openLoginItemsIfNeeded, run.retrySessionRetire, [&](bool ok) {
      ++calls;
      result = ok;
      finishedAt = env.time.elapsedSeconds() - start;
      EXPECT_NE(env.time.currentQueue(), Queue::Main);
    });
    // The ladder must defer its answer, even when it has nothing to do and finishes at 0.
    EXPECT_EQ(calls, 0) << "completed on the caller's turn";
    // The returned flag must be true within the five-minute cap; a false return ends the case
    // before the checks below.
    ASSERT_TRUE(env.time.fastForwardUntilNoTasksRemain(std::chrono::minutes(5)));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, run.result);
    // The tolerance absorbs sums of fractional steps such as 28.1 plus multiples of 0.35.
    EXPECT_NEAR(finishedAt, run.finishedAt, 1e-6);
    EXPECT_EQ(env.events(), run.events);
    // The /status count is only checked for the first run, where the case's initial world was
    // probed.
    if (i == 0 && c.statusRequests) {
      EXPECT_EQ(env.http.requestsTo("/status").size(), *c.statusRequests);
    }
    // Timeline entries are checked against the last run only, relative to its start.
    if (i + 1 == c.runs.size()) {
      for (const auto& t : c.timeline) {
        auto at = env.journal.timeOf(t.event);
        ASSERT_TRUE(at.has_value()) << t.event;
        EXPECT_NEAR(*at - start, t.at, 1e-6) << t.event;
      }
    }
  }
}

// Exact log and platform-effect strings as env.events() reports them; a change in the ladder's
// wording fails every case that uses them.
const std::string kHandOver700 = "Veldway: helper pid 700 is a session copy; handing over to the LaunchAgent";
const std::string kRebootstrap1 = "Veldway: rebootstrap helper agent (was status=1)";
const std::string kReRegistered1 = "Veldway: helper agent re-registered (status=1)";
const std::string kReRegistered2 = "Veldway: helper agent re-registered (status=2)";
const std::string kSwitch =
    "Veldway: SMAppService agent enabled but not running; switching to the per-user agent";
// launchctl invocations show up as "spawn" events with their full argument lists.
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

// Flattens the groups in order, so a case can splice the shared re-registration between its own
// lines.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A session copy of this very install answers as pid 700.
void sessionCopyOfThisInstall(SupervisionEnv& env, std::string version = "2.0") {
  // The process table maps pid 700 to this bundle's helper path, which is what marks the session
  // copy as belonging to this install.
  env.world.startSession({version, false, 700});
  env.processTable.setProcess(700, SupervisionEnv::kHelper);
}

// Each case is named by its `name` field, via the generator at the end of the list.
INSTANTIATE_TEST_SUITE_P(Scenarios, LadderTest,
                         ::testing::Values(
                             LadderCase{"AgentOfTheAppsVersionIsAcceptedAtOnce",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          // The agent's 2.0 matches the bundle's 2.0, so no rung
                                          // is taken.
                                          env.world.startAgent({"2.0", true, 800});
                                        },
                                        {{.result = true, .finishedAt = 0, .events = {}}},
                                        {},
                                        /*one probe pass: 8770 misses, 8771 answers*/ 2},
                             LadderCase{
                                 "SessionCopyInStableInstallHandsOverToTheAgent",
                                 [](SupervisionEnv& env) {
                                   installedAndRegistered(env);
                                   // After registration, the agent comes back 1.5 s later.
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
                                         // Between runs the agent disappears and a new session
                                         // copy of this install starts answering.
                                         env.world.stopAgent();
                                         sessionCopyOfThisInstall(env);
                                       }},
                                  {.retrySessionRetire = true,
                                   .result = true,
                                   .finishedAt = 2.0,
                                   .events = concat({{kHandOver700}, kReRegistration, {"signal 700 15"}})}}},
                             LadderCase{"SessionCopyOutsideStableInstallGoesToTheVersionCheck",
                                        [](SupervisionEnv& env) {
                                          // The bundle is on the Desktop, which is not a stable
                                          // install, so the 1.0 session copy is not handed over.
                                          // The version check logs a restart, registration from
                                          // this path is refused, and the run still ends true at 0
                                          // with no wait.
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
                                   // The agent starts at 1.0, and the re-registered agent is 1.0
                                   // as well, so the restart cannot fix the version. The run is
                                   // nevertheless accepted when the 1.0 agent reappears at 3 s.
                                   // Runs two and three find the same 1.0 agent and take no rung,
                                   // with or without the retry flag.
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
                                          // An empty version still mismatches; the agent returns
                                          // 0.5 s after registration and is found by the pass at
                                          // 1.0 s.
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
                                          // Registration ends in status 2 (approval required). The
                                          // events show no Login Items opening and no wait,
                                          // despite the caller's flag.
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
                                          // With no short version string in the bundle, a 1.0
                                          // agent is accepted as it is.
                                          env.bundle.setInfo("CFBundleShortVersionString", std::nullopt);
                                          env.world.startAgent({"1.0", true, 800});
                                        },
                                        {{.result = true, .finishedAt = 0, .events = {}}}},
                             LadderCase{"BundleVersionThatIsNotAStringNeverRestarts",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          // A version stored as a number rather than a string is
                                          // treated like a missing one.
                                          env.bundle.setInfo("CFBundleShortVersionString",
                                                             nlohmann::json(2.0));
                                          env.world.startAgent({"1.0", true, 800});
                                        },
                                        {{.result = true, .finishedAt = 0, .events = {}}}},
                             LadderCase{"NoHelperNoAgentSpawnsAfterHalfAMinuteAndTheSpawnedHelperAnswers",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          // Unregistration never completes, so no "unregistered"
                                          // event appears, and each wait for it ends by timing
                                          // out.
                                          env.services.unregisterCompletes(Mode::Never);
                                          // The spawned helper answers 1.0 s after it starts.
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
                                   // The agent starts unregistered, so re-registration begins with
                                   // status 0 and has no unregister step. Because the caller
                                   // passed the flag, the approval status leads to Login Items
                                   // opening.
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
                                          // In user agent mode, the hand-over goes straight to the
                                          // per-user launchctl path instead of registering. The
                                          // per-user bootstrap brings no agent up here, so after
                                          // the agent passes the bundled helper is spawned.
                                          env.defaults.set(VeldwayHelper::kAgentModeKey, "user");
                                          sessionCopyOfThisInstall(env);
                                          spawnableHelper(env, 0.2);
                                        },
                                        {{.result = true,
                                          // 12 agent passes, re-probe at 12.0, spawn at 12.1, found at 12.45
                                          .finishedAt = 12.45,
                                          .events = {kHandOver700, "unregister", "unregistered", kBootout,
                                                     kBootstrap, kUserAgentLoaded, "signal 700 15",
                                                     kSpawnHelper, kSpawned}}}},
                             // The hand-over re-registers with the caller's flag: an agent that
                             // needs approval opens Login Items only when the caller asked for it.
                             LadderCase{"HandOverPassesTheCallersLoginItemsFlagOn",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          // Same world as the next case; only the caller's flag
                                          // differs, and with it whether "openLoginItems" appears.
                                          env.services.registerSucceeds(kAgentRequiresApproval);
                                          sessionCopyOfThisInstall(env);
                                          spawnableHelper(env, 0.2);
                                        },
                                        {{.openLoginItemsIfNeeded = true,
                                          .result = true,
                                          .finishedAt = 12.45,
                                          .events = {kHandOver700, kRebootstrap1, "unregister", "unregistered",
                                                     "register", kReRegistered2, "signal 700 15",
                                                     "openLoginItems",  // Login Items opens on the main queue
                                                     kSpawnHelper, kSpawned}}}},
                             LadderCase{"HandOverWithoutTheFlagLeavesLoginItemsClosed",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          env.services.registerSucceeds(kAgentRequiresApproval);
                                          sessionCopyOfThisInstall(env);
                                          spawnableHelper(env, 0.2);
                                        },
                                        {{.openLoginItemsIfNeeded = false,
                                          .result = true,
                                          .finishedAt = 12.45,
                                          .events = {kHandOver700, kRebootstrap1, "unregister", "unregistered",
                                                     "register", kReRegistered2, "signal 700 15",
                                                     kSpawnHelper, kSpawned}}}},
                             // The version restart's wait: twenty passes one second apart, so a
                             // helper back just before the last pass is still taken, and one that
                             // never returns is given up exactly twenty seconds after the restart.
                             LadderCase{"VersionRestartWaitsTwentyPassesOneSecondApart",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          env.world.startAgent({"1.0", true, 800});
                                          // The agent returns at 18.5 s, which is before the
                                          // twentieth pass at 19 s.
                                          agentComesUpAfterRegister(env, 18.5, "1.0");
                                        },
                                        {{.result = true,
                                          .finishedAt = 19.0,  // the twentieth pass, at 19 s, finds it
                                          .events = concat({{"Veldway: helper 1.0 != app 2.0; restarting agent"},
                                                            kReRegistration})}}},
                             LadderCase{"VersionRestartGivesUpAfterTwentySeconds",
                                        [](SupervisionEnv& env) {
                                          installedAndRegistered(env);
                                          env.world.startAgent({"1.0", true, 800});
                                          // The agent returns at 19.5 s, after the last pass at 19
                                          // s, so the run gives up at 20 s even though the agent
                                          // does return.
                                          agentComesUpAfterRegister(env, 19.5, "1.0");
                                        },
                                        {{.result = false,
                                          .finishedAt = 20.0,  // last pass at 19 s, false one interval later
                                          .events = concat({{"Veldway: helper 1.0 != app 2.0; restarting agent"},
                                                            kReRegistration})}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two recoveries at once (the launch-time one and the wizard's) meet a stale
// session copy: between them they hand it over once and restart once.
TEST(LadderRaceTest, RacingLaddersTakeRungsOneAndTwoAtMostOnceEach) {
  // Three ladders race here, not two; they share one env and one stale 1.0 session copy of this
  // install.
  SupervisionEnv env;
  installedAndRegistered(env);
  agentComesUpAfterRegister(env, 1.5, "1.0");
  sessionCopyOfThisInstall(env, "1.0");

  std::vector<std::optional<bool>> results(3);
  std::vector<int> calls(3, 0);
  // All three calls are made before any time passes, so their rungs interleave on the virtual
  // queues.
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
  // Hand-over lines begin with "helper pid "; exactly one across all three ladders, and likewise
  // one restart line.
  EXPECT_EQ(env.log.countStartingWith("Veldway: helper pid "), 1u);
  EXPECT_EQ(env.log.countStartingWith("Veldway: helper 1.0 != app 2.0; restarting agent"), 1u);
}

// The same races on real threads, for the thread sanitizer. Each request is
// answered on a thread of its own, so nothing but the supervisor's own
// locking orders two ladders' continuations; and the first answers from the
// helper's port are held until every ladder has asked, then let go together,
// so the ladders reach the rungs at the same moment.
class ThreadPerRequestHttp : public HttpClient {
 public:
  // The first gateCount requests to gatePort are held at the gate; later requests and requests to
  // other ports are answered at once on their own threads.
  ThreadPerRequestHttp(test::HelperWorld& world, int gatePort, int gateCount)
      : world_(world), gatePort_(gatePort), gateLeft_(gateCount) {}
  ~ThreadPerRequestHttp() override { joinAll(); }

  void send(HttpRequest request, HttpCompletion completion) override {
    // Only /status to a port where the world has a helper gets a body. Every other request is
    // answered as status 0 with a connection error.
    auto [port, path] = test::FakeHttp::splitUrl(request.url);
    auto body = path == "/status" ? world_.statusBody(port) : std::nullopt;
    // The body is taken now, at send time, so a gated answer reflects the world as it was when the
    // request was sent, not when the gate opened.
    const bool gated = port == gatePort_ && takeGateSlot();
    std::thread answer([this, gated, completion = std::move(completion), body] {
      if (gated) passGate();
      completion(HttpResponse{body ? 200 : 0, body, body ? "" : "Could not connect to server"});
    });
    // Locked because joinAll may be swapping the list out on another thread.
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(answer));
  }
  // Joins every answering thread, including those started meanwhile.
  void joinAll() {
    // Joining a thread can run a completion that sends new requests and so adds threads; the loop
    // repeats until a swap finds none left.
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mutex_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }

 private:
  // Slots are taken under gateMutex_ in send, so at most gateCount requests are ever gated.
  bool takeGateSlot() {
    std::lock_guard lock(gateMutex_);
    if (gateLeft_ == 0) return false;
    --gateLeft_;
    return true;
  }
  // gateLeft_ reaches zero in send, without notifying anyone. The first gated thread to find it
  // zero wakes the others, and every gated thread waits for zero, so all are released together
  // once the last slot is taken.
  void passGate() {
    std::unique_lock lock(gateMutex_);
    if (gateLeft_ == 0) gateOpen_.notify_all();
    // Bounded, so a ladder that never asks cannot hang the test.
    gateOpen_.wait_for(lock, std::chrono::seconds(5), [&] { return gateLeft_ == 0; });
  }

  test::HelperWorld& world_;
  const int gatePort_;
  std::mutex gateMutex_;
  std::condition_variable gateOpen_;
  int gateLeft_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// One threaded race scenario: its setup, the port whose answers are gated, and how many hand-over
// and restart lines the ladders must log between them.
struct ThreadedRace {
  const char* name;
  // Sets up the world the ladders meet.
  std::function<void(test::HelperWorld&, test::FakeProcessTable&, test::FakeServiceManagement&,
                     test::ThreadPoolExecutor&)>
      setup;
  int helperPort;  // where the ladders find the helper
  size_t handOverLines;
  size_t restartLines;
};

void PrintTo(const ThreadedRace& c, std::ostream* os) { *os << c.name; }

class LadderThreadedRaceTest : public ::testing::TestWithParam<ThreadedRace> {};

TEST_P(LadderThreadedRaceTest, EveryLadderCompletesOnceAndEachRungRunsOnce) {
  // One gate slot per ladder, since the HTTP fake below is built with kLadders.
  constexpr int kLadders = 8;
  // The sanitizer only sees the interleavings that happen; give it many.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every fake is fresh each round, so no state carries over between rounds.
    test::RecordingLog log;
    test::InMemoryDefaults defaults;
    test::FakeBundle bundle{SupervisionEnv::kBundle, "2.0"};
    test::MemoryFileSystem files{SupervisionEnv::kHome};
    test::FakeProcessRunner processes;
    test::FakeProcessTable processTable;
    test::HelperWorld world;
    std::atomic<int> completions{0};
    // Per-ladder counters are atomic because completions arrive on pool and answer threads.
    std::vector<std::atomic<int>> calls(kLadders);
    std::vector<std::atomic<bool>> results(kLadders);
    {
      // Four pool threads; scaled() below converts virtual durations with this executor's time
      // scale.
      test::ThreadPoolExecutor executor(4, /*timeScale=*/0.0005);
      ThreadPerRequestHttp http(world, GetParam().helperPort, kLadders);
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
      // Nothing may run once the supervisor and the fakes its tasks use are gone.
      struct Stop {
        test::ThreadPoolExecutor& pool;
        ThreadPerRequestHttp& http;
        ~Stop() {
          pool.shutdown();
          http.joinAll();
        }
      } stop{executor, http};

      // The same registered base world as installedAndRegistered, but without a signal handler;
      // the scenario setup adds one where it needs it.
      services.setStatus(kAgentEnabled);
      defaults.set(VeldwayHelper::kAgentBundlePathKey, SupervisionEnv::kBundle);
      GetParam().setup(world, processTable, services, executor);

      std::vector<std::thread> callers;
      std::atomic<bool> go{false};
      // Each caller spins until `go` is set, so all eight calls start close together;
      // even-numbered ladders ask for Login Items.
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

      // A real-time deadline, unlike the virtual minutes of the tests above.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (completions < kLadders && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(completions.load(), kLadders) << "a ladder never completed";
      // Room for a completion that would wrongly come twice.
      std::this_thread::sleep_for(executor.scaled(seconds(40)));
    }
    // Counters are read after the block, once every pool and answer thread has stopped.
    for (int i = 0; i < kLadders; ++i) {
      EXPECT_EQ(calls[i].load(), 1) << "ladder " << i;
      EXPECT_TRUE(results[i].load()) << "ladder " << i;
    }
    EXPECT_EQ(log.countStartingWith("Veldway: helper pid 700 is a session copy"), GetParam().handOverLines);
    EXPECT_EQ(log.countStartingWith("Veldway: helper 1.0 != app 2.0; restarting agent"),
              GetParam().restartLines);
  }
}

INSTANTIATE_TEST_SUITE_P(Races, LadderThreadedRaceTest,
                         ::testing::Values(
                             // Every ladder meets the stale agent at once: one restart between them.
                             ThreadedRace{"StaleAgent",
                                          [](test::HelperWorld& world, test::FakeProcessTable&,
                                             test::FakeServiceManagement&, test::ThreadPoolExecutor&) {
                                            // No register hook here, so the 1.0 agent keeps
                                            // answering after the restart, and every ladder must
                                            // accept it once that single restart is done.
                                            world.startAgent({"1.0", true, 800});
                                          },
                                          HelperWorld::kAgentPort, 0, 1},
                             // Every ladder meets the session copy at once: one hand-over between them.
                             ThreadedRace{"SessionCopy",
                                          [](test::HelperWorld& world, test::FakeProcessTable& table,
                                             test::FakeServiceManagement& services,
                                             test::ThreadPoolExecutor& executor) {
                                            // Every signal stops the pid here, whatever its
                                            // number, and each registration brings up a 2.0 agent
                                            // 1.5 s later on the executor.
                                            world.startSession({"2.0", false, 700});
                                            table.setProcess(700, SupervisionEnv::kHelper);
                                            table.onSignal([&world](int pid, int) { world.stopPid(pid); });
                                            services.onRegister([&world, &executor] {
                                              executor.postAfter(Queue::Default, seconds(1.5), [&world] {
                                                world.startAgent({"2.0", true, 800});
                                              });
                                            });
                                          },
                                          HelperWorld::kSessionPort, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw
