/*
 * Tests VeldwayHelper's per-user launchd agent in SupervisionEnv's fake world. The cases cover
 * reading the agent mode from defaults, running launchctl, asking whether the agent is loaded, and
 * writing and bootstrapping the agent plist. They also cover agentOrUserAgentFallback, which
 * switches from the login-item agent to the per-user agent when the enabled agent's helper stays
 * silent. Expectations compare the journal, where spawns, service-manager calls and log lines
 * appear in order with their virtual times, and the files and defaults left behind. An install
 * runs unregister, bootout, bootstrap, then logs the bootstrap exit code.
 */
#include <gtest/gtest.h>

#include <optional>

#include "supervision_env.h"

namespace vw {
namespace {

using test::FakeProcessRunner;
using test::SupervisionEnv;
using Mode = test::FakeServiceManagement::UnregisterMode;

// Bootout names the service by label and bootstrap takes the plist path; the gui/501 domain
// follows the fake process table's uid, since setUid(0) below gives gui/0.
const std::string kBootout = "spawn /bin/launchctl bootout gui/501/dev.quillfern.veldwayd.user";
const std::string kBootstrap =
    "spawn /bin/launchctl bootstrap gui/501 "
    "/Users/tester/Library/LaunchAgents/dev.quillfern.veldwayd.user.plist";

// installUserAgent writes this line whether or not bootstrap succeeded; rc is launchctl's exit
// code, or -1 when the tool could not start.
std::string loadedLine(int rc) {
  return "Veldway: per-user helper agent loaded from "
         "/Applications/Veldway.app/Contents/Resources/bin/veldwayd "
         "(bootstrap rc=" +
         std::to_string(rc) + ")";
}

// What the platform's serialiser writes for the agent of /Applications/Veldway.app.
const char* const kExpectedPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>KeepAlive</key>\n"
    "\t<true/>\n"
    "\t<key>Label</key>\n"
    "\t<string>dev.quillfern.veldwayd.user</string>\n"
    "\t<key>ProcessType</key>\n"
    "\t<string>Interactive</string>\n"
    "\t<key>ProgramArguments</key>\n"
    "\t<array>\n"
    "\t\t<string>/Applications/Veldway.app/Contents/Resources/bin/veldwayd</string>\n"
    "\t</array>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n"
    "</dict>\n"
    "</plist>\n";

// launchctl exits with `bootout` and `bootstrap` for those two commands.
void launchctlExits(SupervisionEnv& env, int bootout, int bootstrap) {
  // Picks the exit code by the first argument, and any other subcommand exits 0; at(0) throws if
  // the helper ever passes no arguments.
  env.processes.script(SupervisionEnv::kLaunchctl, [=](const SpawnOptions& o) {
    FakeProcessRunner::Outcome outcome;
    outcome.exitCode = o.args.at(0) == "bootout" ? bootout : o.args.at(0) == "bootstrap" ? bootstrap : 0;
    return outcome;
  });
}

TEST(UsingUserAgentTest, OnlyTheExactStringUserTurnsItOn) {
  SupervisionEnv env;
  EXPECT_FALSE(env.helper.usingUserAgent()) << "absent";
  // A different case, a trailing space, a longer word, an empty string and non-string JSON values
  // all leave the mode off.
  for (const nlohmann::json& value :
       {nlohmann::json("User"), nlohmann::json("user "), nlohmann::json("users"), nlohmann::json(""),
        nlohmann::json(true), nlohmann::json(1)}) {
    env.defaults.set(VeldwayHelper::kAgentModeKey, value);
    EXPECT_FALSE(env.helper.usingUserAgent()) << value.dump();
  }
  env.defaults.set(VeldwayHelper::kAgentModeKey, "user");
  EXPECT_TRUE(env.helper.usingUserAgent());
}

TEST(LaunchctlTest, RunsTheToolWithNullStreamsAndReturnsItsStatus) {
  SupervisionEnv env;
  // The helper takes the tool's path from platform.paths, so this path is spawned and its exit
  // code 37 comes back unchanged.
  env.platform.paths.launchctl = "/opt/stand-ins/launchctl";
  env.processes.exits("/opt/stand-ins/launchctl", 37);
  EXPECT_EQ(env.helper.launchctl({"print", "gui/501/x"}), 37);
  auto children = env.processes.children();
  ASSERT_EQ(children.size(), 1u);
  const SpawnOptions& o = children[0]->options;
  EXPECT_EQ(o.executable, "/opt/stand-ins/launchctl");
  EXPECT_EQ(o.args, (std::vector<std::string>{"print", "gui/501/x"}));
  // All three standard streams are null, so nothing is passed to the tool or read back from it.
  EXPECT_EQ(o.in.kind, Stdio::Kind::Null);
  EXPECT_EQ(o.out.kind, Stdio::Kind::Null);
  EXPECT_EQ(o.err.kind, Stdio::Kind::Null);
  EXPECT_TRUE(o.extraEnv.empty());
  // The only call on the child is a wait for its exit, so launchctl returns after the tool has
  // finished.
  EXPECT_EQ(children[0]->calls(), std::vector<std::string>{"waitUntilExit"});
}

TEST(LaunchctlTest, ToolThatCannotStartGivesMinusOneSilently) {
  SupervisionEnv env;  // nothing scripted: /bin/launchctl does not start
  EXPECT_EQ(env.helper.launchctl({"print", "gui/501/x"}), -1);
  EXPECT_TRUE(env.log.lines().empty());
}

TEST(UserAgentLoadedTest, AsksLaunchdAboutTheServiceInTheUsersDomain) {
  struct Case {
    std::optional<int> exitCode = {};  // absent: launchctl missing
    bool loaded = {};
  };
  // Exit 0 means loaded, while 113, 1 or a tool that cannot start all mean not loaded.
  for (const Case& c : {Case{0, true}, Case{113, false}, Case{1, false}, Case{std::nullopt, false}}) {
    SupervisionEnv env = {};
    env.processTable.setUid(0);
    if (c.exitCode) env.processes.exits(SupervisionEnv::kLaunchctl, *c.exitCode);
    EXPECT_EQ(env.helper.userAgentLoaded(), c.loaded) << c.exitCode.value_or(-1);
    EXPECT_EQ(env.processes.argsOf(SupervisionEnv::kLaunchctl),
              (std::vector<std::vector<std::string>>{{"print", "gui/0/dev.quillfern.veldwayd.user"}}));
  }
}

class InstallUserAgentTest : public ::testing::Test {
 protected:
  // launchctl exits 0 for every call unless a test scripts otherwise.
  InstallUserAgentTest() { env.processes.exits(SupervisionEnv::kLaunchctl, 0); }
  SupervisionEnv env = {};
};

TEST_F(InstallUserAgentTest, WritesTheAgentLoadsItAndSwitchesMode) {
  env.services.setStatus(kAgentEnabled);
  env.helper.installUserAgent();
  // The unregister is seen to complete before the old per-user agent is booted out and the new one
  // is bootstrapped.
  EXPECT_EQ(env.events(),
            (std::vector<std::string>{"unregister", "unregistered", kBootout, kBootstrap, loadedLine(0)}));
  EXPECT_EQ(env.services.currentStatus(), kAgentNotRegistered);
  EXPECT_TRUE(env.files.isDirectory("/Users/tester/Library/LaunchAgents"));
  // The plist is written once, atomically, after the LaunchAgents folder has been created.
  EXPECT_EQ(env.files.atomicWrites(), std::vector<std::string>{SupervisionEnv::kUserPlist});
  EXPECT_EQ(env.files.contents(SupervisionEnv::kUserPlist), kExpectedPlist);
  EXPECT_EQ(env.defaults.string(VeldwayHelper::kAgentModeKey), "user");
  EXPECT_EQ(env.defaults.string(VeldwayHelper::kAgentBundlePathKey), SupervisionEnv::kBundle);
}

TEST_F(InstallUserAgentTest, BootstrapFailureIsOnlyReportedAndTheModeSwitchesAnyway) {
  // The failing bootout code 36 is never logged; only the bootstrap code 5 shows up, in the load
  // line.
  launchctlExits(env, /*bootout=*/36, /*bootstrap=*/5);
  env.helper.installUserAgent();
  EXPECT_EQ(env.log.lines(), std::vector<std::string>{loadedLine(5)});
  EXPECT_EQ(env.defaults.string(VeldwayHelper::kAgentModeKey), "user");
}

TEST_F(InstallUserAgentTest, MissingLaunchctlIsReportedAsMinusOne) {
  // launchctl cannot start from this path, so the load line reports -1.
  env.platform.paths.launchctl = "/nowhere/launchctl";
  env.helper.installUserAgent();
  EXPECT_EQ(env.log.lines(), std::vector<std::string>{loadedLine(-1)});
  EXPECT_EQ(env.defaults.string(VeldwayHelper::kAgentModeKey), "user");
}

TEST_F(InstallUserAgentTest, UnwritableFileIsLoggedAndNothingElseHappens) {
  struct Case {
    const char* name;
    std::function<void(test::MemoryFileSystem&)> breakIt;
    std::string error = {};
  };
  // One case fails to create the folder and the other fails the write itself; both stop right
  // after the unregister.
  for (const Case& c : {Case{"folder",
                             [](test::MemoryFileSystem& fs) {
                               fs.failCreateDirectories("/Users/tester/Library/LaunchAgents",
                                                        "Permission denied");
                             },
                             "Permission denied"},
                        Case{"file",
                             [](test::MemoryFileSystem& fs) {
                               fs.failWrite(SupervisionEnv::kUserPlist, "No space left on device");
                             },
                             "No space left on device"}}) {
    SCOPED_TRACE(c.name);
    SupervisionEnv env = {};
    env.processes.exits(SupervisionEnv::kLaunchctl, 0);
    // A bundle path left from an earlier install, which a failed write must leave untouched.
    env.defaults.set(VeldwayHelper::kAgentBundlePathKey, "/Applications/Old/Veldway.app");
    c.breakIt(env.files);
    env.helper.installUserAgent();
    // No bootout or bootstrap follows the failure, and the file system's error text ends the log
    // line.
    EXPECT_EQ(env.events(), (std::vector<std::string>{
                                "unregister", "unregistered",
                                "Veldway: could not write "
                                "/Users/tester/Library/LaunchAgents/dev.quillfern.veldwayd.user.plist: " +
                                    c.error}));
    EXPECT_FALSE(env.defaults.has(VeldwayHelper::kAgentModeKey));
    EXPECT_EQ(env.defaults.string(VeldwayHelper::kAgentBundlePathKey), "/Applications/Old/Veldway.app");
  }
}

TEST_F(InstallUserAgentTest, OutsideAStableInstallDoesNothing) {
  // A copy on the Desktop is not a stable install, so not even the unregister is attempted.
  env.bundle.setPath("/Users/tester/Desktop/Veldway.app");
  env.helper.installUserAgent();
  EXPECT_TRUE(env.events().empty());
  EXPECT_TRUE(env.files.atomicWrites().empty());
  EXPECT_FALSE(env.defaults.has(VeldwayHelper::kAgentModeKey));
}

TEST_F(InstallUserAgentTest, TwiceInARowGivesTheSameFileAndWaitsForEachUnregister) {
  env.services.unregisterCompletes(Mode::Never);
  env.helper.installUserAgent();
  const auto first = env.files.contents(SupervisionEnv::kUserPlist);
  env.helper.installUserAgent();
  EXPECT_EQ(env.files.contents(SupervisionEnv::kUserPlist), first);
  EXPECT_EQ(env.services.unregisterCalls(), 2);
  std::vector<double> bootstrapTimes = {};
  for (auto& e : env.journal.entries())
    if (e.event == kBootstrap) bootstrapTimes.push_back(e.at);
  // Each install waits 2 s for an unregister that never completes, so the first bootstrap comes at
  // 2.0 s and the second, which starts from there, at 4.0 s.
  EXPECT_EQ(bootstrapTimes, (std::vector<double>{2.0, 4.0}));
}

TEST_F(InstallUserAgentTest, HomeFolderWithATrailingSlashGivesTheSamePath) {
  // The plist path is joined without a doubled slash.
  env.files.setHome("/Users/tester/");
  env.helper.installUserAgent();
  EXPECT_EQ(env.files.atomicWrites(), std::vector<std::string>{SupervisionEnv::kUserPlist});
}

TEST_F(InstallUserAgentTest, HelperPathIsEscapedInTheFile) {
  // The characters &, < and > in the bundle path must appear as XML entities in the plist.
  env.bundle.setPath("/Applications/R&D <beta>/Veldway.app");
  env.helper.installUserAgent();
  auto text = env.files.contents(SupervisionEnv::kUserPlist);
  ASSERT_TRUE(text);
  EXPECT_NE(
      text->find("<string>/Applications/R&amp;D &lt;beta&gt;/Veldway.app/Contents/Resources/bin/veldwayd"
                 "</string>"),
      std::string::npos)
      << *text;
}

struct FallbackCase {
  const char* name;
  std::function<void(SupervisionEnv&)> setup;
  bool result = {};
  // Virtual seconds at which the completion runs.
  double finishedAt = {};
  // The full expected journal, log lines included.
  std::vector<std::string> events = {};
};

// Failures name the case rather than dumping its bytes.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class AgentOrUserAgentFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(AgentOrUserAgentFallbackTest, SwitchesOnlyWhenTheEnabledAgentStaysSilent) {
  const FallbackCase& c = GetParam();
  SupervisionEnv env;
  env.processes.exits(SupervisionEnv::kLaunchctl, 0);
  env.services.setStatus(kAgentEnabled);
  c.setup(env);
  int calls = 0;
  std::optional<bool> result;
  // -1 marks a completion that never ran.
  double at = -1;
  env.helper.agentOrUserAgentFallback([&](bool ok) {
    ++calls;
    result = ok;
    at = env.time.elapsedSeconds();
  });
  // Runs every posted task, the waits and the delayed helper starts included, and must report that
  // none remain.
  ASSERT_TRUE(env.time.fastForwardUntilNoTasksRemain());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, c.result);
  EXPECT_NEAR(at, c.finishedAt, 1e-9);
  EXPECT_EQ(env.events(), c.events);
}

const std::string kSwitch =
    "Veldway: SMAppService agent enabled but not running; switching to the per-user agent";

// An agent that answers from 2.5 s is seen at the 3.0 s check. With no answer, the first wait ends
// at 12 s. An enabled agent, outside per-user mode and in a stable install, then logs the switch
// and installs the per-user agent. Either an agent answering 1 s after bootstrap ends the wait at
// 13 s, or a second 12 s wait ends it, false, at 24 s. Any other case ends, false, at 12 s.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentOrUserAgentFallbackTest,
    ::testing::Values(
        FallbackCase{"AgentAnsweringDuringTheFirstWaitEndsIt",
                     [](SupervisionEnv& env) {
                       // The agent starts answering on its port at 2.5 s, inside the first wait.
                       env.time.postAfter(Queue::Default, seconds(2.5), [&env] {
                         env.world.startAgent({"2.0", true, 800});
                       });
                     },
                     true,
                     3.0,
                     {}},
        FallbackCase{"SessionHelperOnlyWithEnabledAgentSwitchesAndWaitsAgain",
                     [](SupervisionEnv& env) {
                       // Only the session port answers, and the fallback still counts the agent as
                       // silent.
                       env.world.startSession({"2.0", false, 700});
                       // A second after bootstrap the per-user agent's helper answers in the
                       // session helper's place.
                       env.processes.script(SupervisionEnv::kLaunchctl, [&env](const SpawnOptions& o) {
                         if (o.args.at(0) == "bootstrap")
                           env.time.postAfter(Queue::Default, seconds(1.0), [&env] {
                             // The session helper stops as the agent starts, so from 13 s on only
                             // the agent port answers.
                             env.world.stopSession();
                             env.world.startAgent({"2.0", true, 801});
                           });
                         // The default outcome, which the load line reports as rc=0.
                         return FakeProcessRunner::Outcome{};
                       });
                     },
                     true,
                     13.0,
                     {kSwitch, "unregister", "unregistered", kBootout, kBootstrap, loadedLine(0)}},
        FallbackCase{"SwitchThatBringsNoAgentFailsAfterTheSecondWait",
                     [](SupervisionEnv&) {},
                     false,
                     24.0,
                     {kSwitch, "unregister", "unregistered", kBootout, kBootstrap, loadedLine(0)}},
        FallbackCase{"ApprovalPendingDoesNotSwitch",
                     [](SupervisionEnv& env) { env.services.setStatus(kAgentRequiresApproval); },
                     false,
                     12.0,
                     {}},
        FallbackCase{"NotRegisteredDoesNotSwitch",
                     [](SupervisionEnv& env) { env.services.setStatus(kAgentNotRegistered); },
                     false,
                     12.0,
                     {}},
        FallbackCase{"AlreadyInPerUserModeDoesNotSwitch",
                     [](SupervisionEnv& env) { env.defaults.set(VeldwayHelper::kAgentModeKey, "user"); },
                     false,
                     12.0,
                     {}},
        FallbackCase{"UnstableInstallDoesNotSwitch",
                     [](SupervisionEnv& env) { env.bundle.setPath("/Users/tester/Desktop/Veldway.app"); },
                     false,
                     12.0,
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentOrUserAgentFallbackChecksTest, StatusIsReadOnlyWhenTheOtherConditionsHold) {
  for (bool userMode : {false, true}) {
    SupervisionEnv env;
    env.services.setStatus(kAgentRequiresApproval);
    if (userMode) env.defaults.set(VeldwayHelper::kAgentModeKey, "user");
    env.helper.agentOrUserAgentFallback([](bool) {});
    ASSERT_TRUE(env.time.fastForwardUntilNoTasksRemain());
    // In per-user mode the status is never read. Otherwise it is read once, and the
    // approval-pending status then keeps the fallback from switching.
    EXPECT_EQ(env.services.statusReads(), userMode ? 0 : 1);
  }
}

TEST(StopUserAgentForUpdateTest, UnloadsThePerUserAgentOnlyInPerUserMode) {
  SupervisionEnv env;
  env.processes.exits(SupervisionEnv::kLaunchctl, 3);
  env.helper.stopUserAgentForUpdate();
  // Outside per-user mode launchctl is never spawned.
  EXPECT_TRUE(env.processes.spawnRequests().empty());

  env.defaults.set(VeldwayHelper::kAgentModeKey, "user");
  env.files.addFile(SupervisionEnv::kUserPlist, "agent");
  env.helper.stopUserAgentForUpdate();
  EXPECT_EQ(env.events(), std::vector<std::string>{kBootout});
  // The bootout's exit code 3 is not logged.
  EXPECT_TRUE(env.log.lines().empty());
  EXPECT_EQ(env.files.contents(SupervisionEnv::kUserPlist), "agent") << "the file stays for the next login";
}

}  // namespace
}  // namespace vw
