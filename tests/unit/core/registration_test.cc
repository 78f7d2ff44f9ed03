/*
 * Exercises how VeldwayHelper registers its helper agent through registerAgent, rebootstrapAgent
 * and ensureRegistered, each run inside a fresh SupervisionEnv. The env bundles fake service
 * management, a scripted process runner, defaults, the bundle path, HTTP and virtual time, plus a
 * journal whose events() lists service calls, spawned commands and log lines in order. Each table
 * case sets the bundle path, agent mode, stored bundle path and service status, makes one call,
 * then compares the events and the stored bundle path. Mode "user" installs a per-user agent with
 * launchctl bootout and bootstrap. Any other mode goes through register and unregister, and may
 * open Login Items.
 */
#include <gtest/gtest.h>

#include <optional>

#include "supervision_env.h"

namespace vw {
namespace {

using test::SupervisionEnv;
using Mode = test::FakeServiceManagement::UnregisterMode;

// A stored bundle path that differs from the running copy, to trigger the "registered from
// elsewhere" branches.
const std::string kOld = "/Applications/Old/Veldway.app";
// Spawned commands appear in the journal as these exact strings, in the gui/501 domain.
const std::string kPrint = "spawn /bin/launchctl print gui/501/dev.quillfern.veldwayd.user";
const std::string kBootout = "spawn /bin/launchctl bootout gui/501/dev.quillfern.veldwayd.user";
const std::string kBootstrap =
    "spawn /bin/launchctl bootstrap gui/501 "
    "/Users/tester/Library/LaunchAgents/dev.quillfern.veldwayd.user.plist";
const std::string kLoaded =
    "Veldway: per-user helper agent loaded from /Applications/Veldway.app/Contents/Resources/bin/veldwayd "
    "(bootstrap rc=0)";
// The per-user install sequence: unregister the service-managed agent, boot out the launchctl job,
// bootstrap it from the user's plist, then log. It has no print step, because it is used only
// where the stored path already forces a reinstall.
const std::vector<std::string> kUserAgentInstall = {"unregister", "unregistered", kBootout, kBootstrap,
                                                    kLoaded};

// launchctl answers "print" with `printCode` and everything else with 0.
void launchctlPrints(SupervisionEnv& env, int printCode) {
  // Only a first argument of "print" gets printCode; a nonzero value such as 113 reads as "agent
  // not loaded".
  env.processes.script(SupervisionEnv::kLaunchctl, [printCode](const SpawnOptions& o) {
    test::FakeProcessRunner::Outcome outcome;
    outcome.exitCode = !o.args.empty() && o.args[0] == "print" ? printCode : 0;
    return outcome;
  });
}

// Defaults describe a copy at SupervisionEnv::kBundle in the non-user mode, with nothing stored,
// not registered, a register that succeeds as enabled, and a successful print. events covers only
// the call itself, and storedAfter is the expected value of kAgentBundlePathKey, where nullopt
// means the key was never written.
struct RegisterCase {
  const char* name;
  std::string bundlePath = SupervisionEnv::kBundle;
  std::optional<std::string> agentMode = {};
  std::optional<std::string> storedPath = {};
  int status = kAgentNotRegistered;
  std::optional<std::string> registerError = {};
  int statusAfterRegister = kAgentEnabled;
  int launchctlPrintCode = 0;
  bool openLoginItemsIfNeeded = true;
  std::vector<std::string> events = {};  // during the call, in order
  std::optional<std::string> storedAfter = {};
};

// Failures name the case rather than dumping its bytes.
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

class RegisterAgentTest : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(RegisterAgentTest, RegistersOnlyWhatNeedsRegistering) {
  const RegisterCase& c = GetParam();
  SupervisionEnv env;
  env.bundle.setPath(c.bundlePath);
  // Keys are set only when a case gives them, so an absent key stays distinct from any stored
  // value.
  if (c.agentMode) env.defaults.set(VeldwayHelper::kAgentModeKey, *c.agentMode);
  if (c.storedPath) env.defaults.set(VeldwayHelper::kAgentBundlePathKey, *c.storedPath);
  env.services.setStatus(c.status);
  // The case chooses whether register fails with a message or succeeds, landing in
  // statusAfterRegister.
  if (c.registerError)
    env.services.registerFails(*c.registerError);
  else
    env.services.registerSucceeds(c.statusAfterRegister);
  launchctlPrints(env, c.launchctlPrintCode);

  env.helper.registerAgent(c.openLoginItemsIfNeeded);
  EXPECT_EQ(env.events(), c.events);
  // Nothing is left for later: Login Items, when opened, was opened directly.
  env.time.runUntilIdle();
  EXPECT_EQ(env.events(), c.events);
  // A failed registration must leave any earlier stored path untouched.
  EXPECT_EQ(env.defaults.string(VeldwayHelper::kAgentBundlePathKey), c.storedAfter);
}

// A copy outside a stable install does nothing and logs nothing. Only the exact mode "user"
// selects the per-user path; there, a stored path matching this copy is left alone only if
// launchctl print succeeds. In the other mode, enabled from this path is left alone, while enabled
// from elsewhere or with no stored path re-registers through unregister and register. Not
// registered, not found and unknown statuses such as 7 just register. The approval log line reads
// the same whether or not Login Items is then opened.
INSTANTIATE_TEST_SUITE_P(
    Table, RegisterAgentTest,
    ::testing::Values(
        RegisterCase{.name = "OutsideAStableInstallNothingHappens",
                     .bundlePath = "/Users/tester/Desktop/Veldway.app",
                     .status = kAgentNotRegistered,
                     .events = {}},
        RegisterCase{.name = "PerUserModeRegisteredFromElsewhereReinstalls",
                     .agentMode = "user",
                     .storedPath = kOld,
                     .events = kUserAgentInstall,
                     .storedAfter = SupervisionEnv::kBundle},
        RegisterCase{.name = "PerUserModeFromHereAndLoadedLeavesItAlone",
                     .agentMode = "user",
                     .storedPath = SupervisionEnv::kBundle,
                     .launchctlPrintCode = 0,
                     .events = {kPrint},
                     .storedAfter = SupervisionEnv::kBundle},
        RegisterCase{.name = "PerUserModeFromHereButNotLoadedReinstalls",
                     .agentMode = "user",
                     .storedPath = SupervisionEnv::kBundle,
                     .launchctlPrintCode = 113,
                     .events = {kPrint, "unregister", "unregistered", kBootout, kBootstrap, kLoaded},
                     .storedAfter = SupervisionEnv::kBundle},
        RegisterCase{.name = "PerUserModeWithoutStoredPathReinstalls",
                     .agentMode = "user",
                     .events = kUserAgentInstall,
                     .storedAfter = SupervisionEnv::kBundle},
        RegisterCase{.name = "ModeOtherThanExactlyUserIsTheLoginItemMode",
                     .agentMode = "User",
                     .storedPath = SupervisionEnv::kBundle,
                     .status = kAgentEnabled,
                     .events = {},
                     .storedAfter = SupervisionEnv::kBundle},
        RegisterCase{
            .name = "ApprovalPendingOpensLoginItems",
            .status = kAgentRequiresApproval,
            .events = {"Veldway: helper agent requires approval; opening Login Items", "openLoginItems"}},
        RegisterCase{.name = "ApprovalPendingWithoutOpeningOnlyLogs",
                     .status = kAgentRequiresApproval,
                     .openLoginItemsIfNeeded = false,
                     .events = {"Veldway: helper agent requires approval; opening Login Items"}},
        RegisterCase{.name = "EnabledFromThisPathIsLeftAlone",
                     .storedPath = SupervisionEnv::kBundle,
                     .status = kAgentEnabled,
                     .events = {},
                     .storedAfter = SupervisionEnv::kBundle},
        RegisterCase{.name = "EnabledWithoutStoredPathReRegisters",
                     .status = kAgentEnabled,
                     .events = {"Veldway: helper agent was registered from another path; re-registering from "
                                "/Applications/Veldway.app",
                                "Veldway: rebootstrap helper agent (was status=1)", "unregister",
                                "unregistered", "register", "Veldway: helper agent re-registered (status=1)"},
                     .storedAfter = SupervisionEnv::kBundle},
        RegisterCase{.name = "EnabledFromAnotherPathReRegisters",
                     .storedPath = kOld,
                     .status = kAgentEnabled,
                     .events = {"Veldway: helper agent was registered from another path; re-registering from "
                                "/Applications/Veldway.app",
                                "Veldway: rebootstrap helper agent (was status=1)", "unregister",
                                "unregistered", "register", "Veldway: helper agent re-registered (status=1)"},
                     .storedAfter = SupervisionEnv::kBundle},
        RegisterCase{.name = "NotRegisteredRegisters",
                     .status = kAgentNotRegistered,
                     .events = {"register", "Veldway: helper agent registered (status=1)"},
                     .storedAfter = SupervisionEnv::kBundle},
        RegisterCase{.name = "NotFoundRegisters",
                     .storedPath = kOld,
                     .status = kAgentNotFound,
                     .events = {"register", "Veldway: helper agent registered (status=1)"},
                     .storedAfter = SupervisionEnv::kBundle},
        RegisterCase{.name = "UnknownStatusRegisters",
                     .status = 7,
                     .events = {"register", "Veldway: helper agent registered (status=1)"},
                     .storedAfter = SupervisionEnv::kBundle},
        RegisterCase{.name = "NewRegistrationNeedingApprovalOpensLoginItems",
                     .status = kAgentNotRegistered,
                     .statusAfterRegister = kAgentRequiresApproval,
                     .events = {"register", "Veldway: helper agent registered (status=2)", "openLoginItems"},
                     .storedAfter = SupervisionEnv::kBundle},
        RegisterCase{.name = "NewRegistrationNeedingApprovalWithoutOpening",
                     .status = kAgentNotRegistered,
                     .statusAfterRegister = kAgentRequiresApproval,
                     .openLoginItemsIfNeeded = false,
                     .events = {"register", "Veldway: helper agent registered (status=2)"},
                     .storedAfter = SupervisionEnv::kBundle},
        RegisterCase{.name = "FailedRegistrationStoresNothing",
                     .storedPath = kOld,
                     .status = kAgentNotRegistered,
                     .registerError = "Operation not permitted",
                     .events = {"register failed",
                                "Veldway: failed to register helper agent: Operation not permitted"},
                     .storedAfter = kOld}),
    [](const auto& info) { return std::string(info.param.name); });

// An enabled agent already stored for this path costs one status read, for the one plist name, and
// no registration calls or spawns.
TEST(RegisterAgentCallsTest, EnabledFromThisPathReadsTheStatusOnceAndNothingElse) {
  SupervisionEnv env;
  env.services.setStatus(kAgentEnabled);
  env.defaults.set(VeldwayHelper::kAgentBundlePathKey, SupervisionEnv::kBundle);
  env.helper.registerAgent(true);
  EXPECT_EQ(env.services.statusReads(), 1);
  EXPECT_EQ(env.services.plistNamesAsked(), std::vector<std::string>{"dev.quillfern.veldwayd.plist"});
  EXPECT_EQ(env.services.registerCalls(), 0);
  EXPECT_EQ(env.services.unregisterCalls(), 0);
  EXPECT_TRUE(env.processes.spawnRequests().empty());
}

// unregister says whether the unregister completion comes at once, after unregisterAfter seconds,
// or never. registerAt is the virtual time at which register, or "register failed", is journaled.
// opensLoginItemsLater expects Login Items to open only once the queue is drained.
struct RebootstrapCase {
  const char* name;
  std::string bundlePath = SupervisionEnv::kBundle;
  bool userMode = false;
  int status = kAgentEnabled;
  Mode unregister = Mode::Immediately;
  double unregisterAfter = 0;
  std::optional<std::string> unregisterError = {};
  std::optional<std::string> registerError = {};
  int statusAfterRegister = kAgentEnabled;
  bool openLoginItemsIfNeeded = false;
  std::vector<std::string> events = {};   // during the call
  std::optional<double> registerAt = {};  // virtual seconds
  bool opensLoginItemsLater = false;
  std::optional<std::string> storedAfter = std::nullopt;
};

// Failures name the case rather than dumping its bytes.
void PrintTo(const RebootstrapCase& c, std::ostream* os) { *os << c.name; }

class RebootstrapAgentTest : public ::testing::TestWithParam<RebootstrapCase> {};

TEST_P(RebootstrapAgentTest, RegistersAfreshFromThisCopy) {
  const RebootstrapCase& c = GetParam();
  SupervisionEnv env;
  env.bundle.setPath(c.bundlePath);
  if (c.userMode) env.defaults.set(VeldwayHelper::kAgentModeKey, "user");
  env.services.setStatus(c.status);
  // Configures when unregister reports back and whether it reports an error.
  env.services.unregisterCompletes(c.unregister, seconds(c.unregisterAfter), c.unregisterError);
  if (c.registerError)
    env.services.registerFails(*c.registerError);
  else
    env.services.registerSucceeds(c.statusAfterRegister);
  // Every launchctl command exits 0, so the per-user install never fails in these cases.
  env.processes.exits(SupervisionEnv::kLaunchctl, 0);
  std::optional<Queue> openedOn;
  // Records which queue Login Items was opened on, so the later check can require the main queue.
  env.services.onOpenLoginItems([&] { openedOn = env.time.currentQueue(); });

  env.helper.rebootstrapAgent(c.openLoginItemsIfNeeded);
  EXPECT_EQ(env.events(), c.events);
  if (c.registerAt) {
    // A failed register is journaled under a different event, so its time is looked up by that
    // name.
    auto at = env.journal.timeOf(c.registerError ? "register failed" : "register");
    ASSERT_TRUE(at.has_value());
    EXPECT_NEAR(*at, *c.registerAt, 1e-9);
  }
  // rebootstrapAgent never opens Login Items during the call itself, unlike registerAgent.
  EXPECT_EQ(env.services.openLoginItemsCalls(), 0) << "opened on the caller's thread";

  env.time.fastForwardUntilNoTasksRemain();
  // Draining the queue must open Login Items exactly once when expected, and otherwise not at all.
  EXPECT_EQ(env.services.openLoginItemsCalls(), c.opensLoginItemsLater ? 1 : 0);
  if (c.opensLoginItemsLater) {
    EXPECT_EQ(openedOn, Queue::Main);
  }
  EXPECT_EQ(env.defaults.string(VeldwayHelper::kAgentBundlePathKey), c.storedAfter);
}

// Status 1 is the enabled status in these log lines, as the rebootstrap logs show for
// kAgentEnabled.
const std::string kReRegistered1 = "Veldway: helper agent re-registered (status=1)";

// Unregister happens only for enabled or approval-pending agents and is waited on for at most 2 s.
// Register runs at 0 for an immediate completion, at 0.5 for one arriving at 0.5, and at 2.0 when
// the completion never comes or comes at 3. An unregister error does not stop the register. When
// no path was stored, a failed register leaves the key unset. When approval is pending, Login
// Items opens later on the main queue, even after a failed register.
INSTANTIATE_TEST_SUITE_P(
    Table, RebootstrapAgentTest,
    ::testing::Values(
        RebootstrapCase{
            .name = "TranslocatedCopyOnlyLogs",
            .bundlePath = "/private/var/folders/xy/T/AppTranslocation/1F2E/d/Veldway.app",
            .events = {"Veldway: not registering the helper agent from "
                       "/private/var/folders/xy/T/AppTranslocation/1F2E/d/Veldway.app (translocated or "
                       "outside Applications)"}},
        RebootstrapCase{.name = "PerUserModeReinstallsThePerUserAgent",
                        .userMode = true,
                        .events = kUserAgentInstall,
                        .storedAfter = SupervisionEnv::kBundle},
        RebootstrapCase{.name = "EnabledUnregistersAndWaitsForIt",
                        .status = kAgentEnabled,
                        .events = {"Veldway: rebootstrap helper agent (was status=1)", "unregister",
                                   "unregistered", "register", kReRegistered1},
                        .registerAt = 0.0,
                        .storedAfter = SupervisionEnv::kBundle},
        RebootstrapCase{.name = "ApprovalPendingUnregistersAndWaitsForALateCompletion",
                        .status = kAgentRequiresApproval,
                        .unregister = Mode::After,
                        .unregisterAfter = 0.5,
                        .events = {"Veldway: rebootstrap helper agent (was status=2)", "unregister",
                                   "unregistered", "register", kReRegistered1},
                        .registerAt = 0.5,
                        .storedAfter = SupervisionEnv::kBundle},
        RebootstrapCase{.name = "UnregisterThatNeverCompletesIsWaitedForTwoSeconds",
                        .status = kAgentEnabled,
                        .unregister = Mode::Never,
                        .events = {"Veldway: rebootstrap helper agent (was status=1)", "unregister",
                                   "register", kReRegistered1},
                        .registerAt = 2.0,
                        .storedAfter = SupervisionEnv::kBundle},
        RebootstrapCase{.name = "UnregisterCompletingAfterTheWaitIsHarmless",
                        .status = kAgentEnabled,
                        .unregister = Mode::After,
                        .unregisterAfter = 3.0,
                        .events = {"Veldway: rebootstrap helper agent (was status=1)", "unregister",
                                   "register", kReRegistered1},
                        .registerAt = 2.0,
                        .storedAfter = SupervisionEnv::kBundle},
        RebootstrapCase{.name = "UnregisterErrorIsIgnored",
                        .status = kAgentEnabled,
                        .unregisterError = "Operation not permitted",
                        .events = {"Veldway: rebootstrap helper agent (was status=1)", "unregister",
                                   "unregistered", "register", kReRegistered1},
                        .registerAt = 0.0,
                        .storedAfter = SupervisionEnv::kBundle},
        RebootstrapCase{
            .name = "NotRegisteredSkipsTheUnregister",
            .status = kAgentNotRegistered,
            .events = {"Veldway: rebootstrap helper agent (was status=0)", "register", kReRegistered1},
            .registerAt = 0.0,
            .storedAfter = SupervisionEnv::kBundle},
        RebootstrapCase{
            .name = "NotFoundSkipsTheUnregister",
            .status = kAgentNotFound,
            .events = {"Veldway: rebootstrap helper agent (was status=3)", "register", kReRegistered1},
            .registerAt = 0.0,
            .storedAfter = SupervisionEnv::kBundle},
        RebootstrapCase{
            .name = "FailedRegisterStoresNothing",
            .status = kAgentEnabled,
            .registerError = "Invalid argument",
            .events = {"Veldway: rebootstrap helper agent (was status=1)", "unregister", "unregistered",
                       "register failed", "Veldway: helper agent re-register failed: Invalid argument"}},
        RebootstrapCase{.name = "ApprovalNeededOpensLoginItemsFromTheMainQueue",
                        .status = kAgentNotRegistered,
                        .statusAfterRegister = kAgentRequiresApproval,
                        .openLoginItemsIfNeeded = true,
                        .events = {"Veldway: rebootstrap helper agent (was status=0)", "register",
                                   "Veldway: helper agent re-registered (status=2)"},
                        .opensLoginItemsLater = true,
                        .storedAfter = SupervisionEnv::kBundle},
        RebootstrapCase{.name = "ApprovalNeededWithoutOpening",
                        .status = kAgentNotRegistered,
                        .statusAfterRegister = kAgentRequiresApproval,
                        .openLoginItemsIfNeeded = false,
                        .events = {"Veldway: rebootstrap helper agent (was status=0)", "register",
                                   "Veldway: helper agent re-registered (status=2)"},
                        .storedAfter = SupervisionEnv::kBundle},
        RebootstrapCase{
            .name = "LoginItemsOpensAfterAFailedRegisterToo",
            .status = kAgentRequiresApproval,
            .unregister = Mode::Never,
            .registerError = "Operation not permitted",
            .openLoginItemsIfNeeded = true,
            .events = {"Veldway: rebootstrap helper agent (was status=2)", "unregister", "register failed",
                       "Veldway: helper agent re-register failed: Operation not permitted"},
            .registerAt = 2.0,
            .opensLoginItemsLater = true}),
    [](const auto& info) { return std::string(info.param.name); });

class EnsureRegisteredTest : public ::testing::Test {
 protected:
  SupervisionEnv env;
};

// Mounted-volume, Downloads and translocated copies log "relocating first", leave no task behind,
// and never ask about a plist.
TEST_F(EnsureRegisteredTest, CopyThatNeedsRelocationOnlyLogs) {
  for (const char* path : {"/Volumes/Veldway/Veldway.app", "/Users/tester/Downloads/Veldway.app",
                           "/private/var/folders/xy/T/AppTranslocation/1F2E/d/Veldway.app"}) {
    SCOPED_TRACE(path);
    // The journal is cleared per path so each iteration checks only its own log line.
    env.journal.clear();
    env.bundle.setPath(path);
    env.helper.ensureRegistered();
    EXPECT_EQ(env.events(), std::vector<std::string>{"Veldway: not registering the helper agent from " +
                                                     std::string(path) + "; relocating first"});
    EXPECT_EQ(env.time.pendingTaskCount(), 0u) << "no recovery";
  }
  EXPECT_TRUE(env.services.plistNamesAsked().empty());
}

// A Desktop copy runs the recovery but does not register. The probe finds nothing on the untouched
// fake server, so the recovery ends by logging that the helper is unreachable.
TEST_F(EnsureRegisteredTest, SessionOnlyCopyStillRunsTheRecovery) {
  env.bundle.setPath("/Users/tester/Desktop/Veldway.app");
  env.helper.ensureRegistered();
  EXPECT_EQ(env.events(),
            std::vector<std::string>{"Veldway: running outside Applications "
                                     "(/Users/tester/Desktop/Veldway.app); helper runs for this "
                                     "session only"});
  EXPECT_TRUE(env.http.requests().empty()) << "the recovery runs later, on a background queue";
  ASSERT_TRUE(env.time.fastForwardUntilNoTasksRemain());
  EXPECT_FALSE(env.http.requests().empty());
  EXPECT_TRUE(env.services.plistNamesAsked().empty()) << "nothing registers from an unstable copy";
  EXPECT_EQ(env.log.lines().back(), "Veldway: helper still unreachable after ensureRegistered recovery");
}

TEST_F(EnsureRegisteredTest, InstalledCopyRegistersFirstThenRecoversOnAGlobalQueue) {
  std::optional<Queue> probedOn;
  // Recording only the first call keeps the queue of the recovery's first probe.
  env.http.route(8770, [&](const HttpRequest&) {
    if (!probedOn) probedOn = env.time.currentQueue();
    return std::optional<test::FakeHttp::Reply>(
        test::FakeHttp::Reply{200, test::helperStatus("2.0", true, 800).dump(), Duration::zero()});
  });
  // Registration happens during the call, and exactly one task, the recovery, is left pending.
  env.helper.ensureRegistered();
  EXPECT_EQ(env.events(),
            (std::vector<std::string>{"register", "Veldway: helper agent registered (status=1)"}));
  EXPECT_EQ(env.time.pendingTaskCount(), 1u);
  ASSERT_TRUE(env.time.fastForwardUntilNoTasksRemain());
  EXPECT_EQ(probedOn, Queue::UserInitiated);
  EXPECT_EQ(env.events().size(), 2u) << "a recovery that finds the helper logs nothing";
}

TEST_F(EnsureRegisteredTest, RecoveryNeverOpensLoginItemsByItself) {
  // With approval pending and an unregister that never completes, the launch-time registration
  // opens Login Items once. The recovery then re-registers but must not open it again.
  env.services.setStatus(kAgentRequiresApproval);
  env.services.registerSucceeds(kAgentRequiresApproval);
  env.services.unregisterCompletes(Mode::Never);
  env.helper.ensureRegistered();
  EXPECT_EQ(env.services.openLoginItemsCalls(), 1) << "the launch-time registration opens it";
  ASSERT_TRUE(env.time.fastForwardUntilNoTasksRemain());
  EXPECT_GE(env.services.registerCalls(), 1) << "the recovery re-registered";
  EXPECT_EQ(env.services.openLoginItemsCalls(), 1);
  EXPECT_EQ(env.log.lines().back(), "Veldway: helper still unreachable after ensureRegistered recovery");
}

}  // namespace
}  // namespace vw
