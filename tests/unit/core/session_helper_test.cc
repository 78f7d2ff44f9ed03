/*
 * Checks how the helper manages the bundled helper executable inside a SupervisionEnv built from
 * fakes. It covers spawning the executable with output appended to a log under the home folder,
 * listing running helper pids from pgrep output, and stopping helpers by pid or by scanning for
 * copies run from other bundles. The process runner, process table and log share one journal, so
 * expectations compare ordered event lists. Spawn tests share a fixture whose helper exists and
 * keeps running; the other tests build their own environment. The last test races the two ways of
 * stopping on separate threads and expects a single terminate.
 */
#include <gtest/gtest.h>

#include <thread>

#include "supervision_env.h"

namespace vw {
namespace {

using test::FakeProcessRunner;
using test::SupervisionEnv;

// Log location under the home folder; stdout and stderr both go to kLogFile when it can be had.
constexpr const char* kLogFolder = "/Users/tester/.veldway";
constexpr const char* kLogFile = "/Users/tester/.veldway/helperd.log";

class SpawnTest : public ::testing::Test {
 protected:
  // Every spawn of the helper keeps running, so it stays the remembered task.
  SpawnTest() {
    env.files.addFile(SupervisionEnv::kHelper, "", /*executable=*/true);
    env.processes.script(SupervisionEnv::kHelper, [](const SpawnOptions&) {
      FakeProcessRunner::Outcome o;
      o.keepsRunning = true;
      return o;
    });
  }
  SupervisionEnv env;
};

// The first spawn creates the folder and an empty log, writes stdout to the file with stderr
// sharing it, passes no args or extra environment, and logs the child's pid.
TEST_F(SpawnTest, FreshAccountGetsTheLogFolderAndAnEmptyLogForBothStreams) {
  env.helper.spawnBundledHelperIfNeeded();
  EXPECT_TRUE(env.files.isDirectory(kLogFolder));
  EXPECT_EQ(env.files.contents(kLogFile), "");
  auto children = env.processes.children();
  ASSERT_EQ(children.size(), 1u);
  const SpawnOptions& o = children[0]->options;
  EXPECT_EQ(o.executable, SupervisionEnv::kHelper);
  EXPECT_TRUE(o.args.empty());
  EXPECT_TRUE(o.extraEnv.empty());
  EXPECT_EQ(o.in.kind, Stdio::Kind::Null);
  EXPECT_EQ(o.out.kind, Stdio::Kind::File);
  EXPECT_EQ(o.out.path, kLogFile);
  EXPECT_EQ(o.err.kind, Stdio::Kind::SameAsOut);
  EXPECT_EQ(env.log.lines(), std::vector<std::string>{"Veldway: spawned bundled veldwayd pid=5000"});
  EXPECT_TRUE(env.helper.hasSpawnedHelperTask());
}

// An existing log keeps its contents; it is neither truncated nor rewritten.
TEST_F(SpawnTest, ExistingLogIsAppendedToNotRecreated) {
  env.files.addFile(kLogFile, "earlier output\n");
  env.helper.spawnBundledHelperIfNeeded();
  EXPECT_EQ(env.files.contents(kLogFile), "earlier output\n");
  EXPECT_EQ(env.processes.children().at(0)->options.out.kind, Stdio::Kind::File);
}

// If either the folder or the file cannot be created, the helper still starts with both streams on
// the null device. The failure is not logged, so only the spawn line appears.
TEST_F(SpawnTest, LogThatCannotBeHadFallsBackToTheNullDevice) {
  struct Case {
    const char* name;
    std::function<void(test::MemoryFileSystem&)> breakIt;
  };
  for (const Case& c :
       {Case{"folder",
             [](test::MemoryFileSystem& fs) { fs.failCreateDirectories(kLogFolder, "Permission denied"); }},
        Case{"file",
             [](test::MemoryFileSystem& fs) { fs.failCreateFile(kLogFile, "Read-only file system"); }}}) {
    SCOPED_TRACE(c.name);
    // A fresh environment per case keeps one break from leaking into the next.
    SupervisionEnv env = {};
    env.files.addFile(SupervisionEnv::kHelper, "", true);
    env.processes.exits(SupervisionEnv::kHelper, 0);
    c.breakIt(env.files);
    env.helper.spawnBundledHelperIfNeeded();
    auto children = env.processes.children();
    ASSERT_EQ(children.size(), 1u) << "the helper starts anyway";
    EXPECT_EQ(children[0]->options.out.kind, Stdio::Kind::Null);
    EXPECT_EQ(children[0]->options.err.kind, Stdio::Kind::Null);
    EXPECT_EQ(env.log.lines(), std::vector<std::string>{"Veldway: spawned bundled veldwayd pid=5000"});
  }
}

// The runner rejects only a file stream. The single recorded child has null streams, so the spawn
// is tried again without the log and still succeeds.
TEST_F(SpawnTest, LogThatCannotBeOpenedIsDroppedForTheNullDevice) {
  env.files.addFile(kLogFile, "");
  // The runner fails to open the log for writing, as for a read-only file.
  env.processes.script(SupervisionEnv::kHelper, [](const SpawnOptions& o) {
    FakeProcessRunner::Outcome outcome;
    if (o.out.kind == Stdio::Kind::File)
      outcome.error = "could not open " + o.out.path + ": Permission denied";
    outcome.keepsRunning = true;
    return outcome;
  });
  env.helper.spawnBundledHelperIfNeeded();
  auto children = env.processes.children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]->options.out.kind, Stdio::Kind::Null);
  EXPECT_EQ(children[0]->options.err.kind, Stdio::Kind::Null);
  EXPECT_EQ(env.log.lines(), std::vector<std::string>{"Veldway: spawned bundled veldwayd pid=5000"});
}

// A missing file and a non-executable file give the same log line naming the expected path.
// Nothing is spawned and no log folder is created, so this check runs before any log setup.
TEST_F(SpawnTest, MissingOrNonExecutableHelperIsLoggedAndNothingStarts) {
  for (bool present : {false, true}) {
    SupervisionEnv env = {};
    if (present) env.files.addFile(SupervisionEnv::kHelper, "", /*executable=*/false);
    env.helper.spawnBundledHelperIfNeeded();
    EXPECT_EQ(env.log.lines(),
              std::vector<std::string>{"Veldway: bundled veldwayd missing at "
                                       "/Applications/Veldway.app/Contents/Resources/bin/veldwayd"});
    EXPECT_TRUE(env.processes.spawnRequests().empty());
    EXPECT_FALSE(env.files.exists(kLogFolder));
  }
}

// A failing second spawn logs once and leaves the first task remembered, so stopSpawnedHelperTask
// still reaches it.
TEST_F(SpawnTest, FailedLaunchIsLoggedAndKeepsTheEarlierTask) {
  env.helper.spawnBundledHelperIfNeeded();
  auto first = env.processes.children().at(0);
  env.processes.fails(SupervisionEnv::kHelper, "Exec format error");
  env.helper.spawnBundledHelperIfNeeded();
  EXPECT_EQ(env.log.lines().back(), "Veldway: failed to spawn veldwayd: Exec format error");
  EXPECT_EQ(env.log.countStartingWith("Veldway: failed to spawn veldwayd"), 1u);
  env.helper.stopSpawnedHelperTask();
  EXPECT_TRUE(first->terminated()) << "the earlier task was still the one remembered";
}

// A second successful spawn overwrites the remembered task without terminating the first, which
// then can no longer be reached through stopSpawnedHelperTask.
TEST_F(SpawnTest, SecondSpawnReplacesTheTaskWithoutStoppingTheFirst) {
  env.helper.spawnBundledHelperIfNeeded();
  env.helper.spawnBundledHelperIfNeeded();
  auto children = env.processes.children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_FALSE(children[0]->terminated());
  env.helper.stopSpawnedHelperTask();
  EXPECT_FALSE(children[0]->terminated()) << "the first one is no longer tracked";
  EXPECT_TRUE(children[1]->terminated());
  EXPECT_FALSE(env.helper.hasSpawnedHelperTask());
}

// One pgrep scenario: output is what pgrep prints, and pids is what veldwaydPids must return, in
// order.
struct PgrepCase {
  const char* name;
  std::string output = {};
  std::vector<int32_t> pids;
};

// Failures name the case rather than dumping its bytes.
void PrintTo(const PgrepCase& c, std::ostream* os) { *os << c.name; }

class VeldwaydPidsTest : public ::testing::TestWithParam<PgrepCase> {};

// pgrep is given status 0 and the case's output, so only the parsing differs between cases.
TEST_P(VeldwaydPidsTest, ReadsEveryIdPgrepPrints) {
  SupervisionEnv env;
  env.processes.exits(SupervisionEnv::kPgrep, 0, GetParam().output);
  EXPECT_EQ(env.helper.veldwaydPids(), GetParam().pids);
}

// Blank lines and surrounding blanks are skipped, and an explicit sign is accepted. Values outside
// the int32 range are dropped, not clamped: 2147483648 and -2147483649 vanish while both limits
// stay. Any other text drops its line, including hex, decimals and a lone sign. A trailing
// carriage return is not trimmed, so "12\r" is dropped. One badly encoded line empties the whole
// result.
INSTANTIATE_TEST_SUITE_P(
    Table, VeldwaydPidsTest,
    ::testing::Values(PgrepCase{"TrailingLineFeed", "101\n202\n", {101, 202}},
                      PgrepCase{"NoTrailingLineFeed", "101\n202", {101, 202}},
                      PgrepCase{"BlankLines", "\n101\n\n\n202\n\n", {101, 202}},
                      PgrepCase{"LeadingAndTrailingBlanks",
                                "  101\n\t202 \t\n \xC2\xA0"
                                "303\xE3\x80\x80\n",
                                {101, 202, 303}},
                      PgrepCase{"SignsAreAllowed", "+7\n-3\n", {7, -3}},
                      PgrepCase{"Int32Limits",
                                "2147483647\n2147483648\n-2147483648\n-2147483649\n99999999999999999999\n",
                                {2147483647, -2147483648}},
                      PgrepCase{"OtherTextIsSkipped", "12a\n1 2\nabc\n+\n-\n0x10\n1.5\n5\n", {5}},
                      PgrepCase{"CarriageReturnIsNotABlank", "12\r\n13\n", {13}},
                      PgrepCase{"BlankOnlyLinesAreSkipped", "   \n\t\n", {}},
                      PgrepCase{"NothingMatched", "", {}},
                      PgrepCase{"OutputThatIsNotUtf8GivesNothing", "101\n\xFF\xFE\n202\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The pgrep path comes from platform paths, and -f matches full command lines. stdout is read to
// the end before waiting, so a large output cannot fill the pipe while the tool waits to exit.
TEST(VeldwaydPidsRunTest, RunsPgrepOnTheFullCommandLinesAndReadsBeforeWaiting) {
  SupervisionEnv env;
  env.platform.paths.pgrep = "/opt/bin/pgrep";
  env.processes.exits("/opt/bin/pgrep", 1, "");  // pgrep's "nothing matched"
  EXPECT_TRUE(env.helper.veldwaydPids().empty());
  auto children = env.processes.children();
  ASSERT_EQ(children.size(), 1u);
  const SpawnOptions& o = children[0]->options;
  EXPECT_EQ(o.args, (std::vector<std::string>{"-f", "Contents/Resources/bin/veldwayd"}));
  EXPECT_EQ(o.in.kind, Stdio::Kind::Inherit);
  EXPECT_EQ(o.out.kind, Stdio::Kind::Pipe);
  EXPECT_EQ(o.err.kind, Stdio::Kind::Null);
  EXPECT_EQ(children[0]->calls(), (std::vector<std::string>{"readAllStdout", "waitUntilExit"}));
}

// With no outcome scripted, pgrep cannot start. The result is empty and nothing is logged.
TEST(VeldwaydPidsRunTest, PgrepThatCannotStartGivesNothing) {
  SupervisionEnv env;
  EXPECT_TRUE(env.helper.veldwaydPids().empty());
  EXPECT_TRUE(env.log.lines().empty());
}

class StopSessionHelperTest : public ::testing::Test {
 protected:
  SupervisionEnv env;
};

// For the pid of its own running task, the helper terminates through the task, not the process
// table, and forgets it.
TEST_F(StopSessionHelperTest, OwnSpawnedHelperIsTerminatedAndForgotten) {
  env.files.addFile(SupervisionEnv::kHelper, "", true);
  env.processes.script(SupervisionEnv::kHelper, [](const SpawnOptions&) {
    FakeProcessRunner::Outcome o;
    o.keepsRunning = true;
    o.pid = 4100;
    return o;
  });
  env.helper.spawnBundledHelperIfNeeded();
  env.log.clear();
  env.journal.clear();
  env.helper.stopSessionHelper(4100);
  EXPECT_EQ(env.events(), std::vector<std::string>{"terminate 4100"});
  EXPECT_FALSE(env.helper.hasSpawnedHelperTask());
  EXPECT_TRUE(env.processTable.signals().empty());
}

// Once the task has exited, its pid is looked up like any other. It is absent from the table, so
// nothing happens and the task stays remembered.
TEST_F(StopSessionHelperTest, OwnSpawnedHelperThatExitedIsLookedUpLikeAnyPid) {
  env.files.addFile(SupervisionEnv::kHelper, "", true);
  env.processes.script(SupervisionEnv::kHelper, [](const SpawnOptions&) {
    FakeProcessRunner::Outcome o;
    o.keepsRunning = true;
    o.pid = 4100;
    return o;
  });
  env.helper.spawnBundledHelperIfNeeded();
  env.processes.children().at(0)->exit();
  env.journal.clear();
  env.helper.stopSessionHelper(4100);  // gone from the process table too
  EXPECT_TRUE(env.events().empty());
  EXPECT_TRUE(env.helper.hasSpawnedHelperTask());
}

// Unknown pids trigger a pgrep scan, and each listed pid is resolved through the process table.
// This copy's helper, reached through either link (5001, 5007), is spared. The non-helper 5003,
// the exited 5004 and the differently named bundle 5005 are skipped silently. 5002 and 5006 each
// get a log line, then signal 15.
TEST_F(StopSessionHelperTest, UnknownPidStopsOnlyOtherCopiesHelpers) {
  // This copy is reached through a symbolic link; the kernel reports the
  // real path of its running helper.
  env.files.addSymlink("/Applications/Veldway.app", "/Volumes/Data/Apps/Veldway.app");
  env.processTable.setProcess(5001, "/Volumes/Data/Apps/Veldway.app/Contents/Resources/bin/veldwayd");
  env.processTable.setProcess(5002, "/Users/tester/Downloads/Veldway.app/Contents/Resources/bin/veldwayd");
  env.processTable.setProcess(5003, "/usr/bin/tail");  // pgrep -f matched its arguments
  // 5004 exited between pgrep and the look-up
  env.processTable.setProcess(5005, "/opt/Other.app/Contents/Resources/bin/veldwayd");
  env.processTable.setProcess(5006, "/Volumes/Veldway 100%/Veldway.app/Contents/Resources/bin/veldwayd");
  // This copy's helper again, reported through another link to its folder.
  env.files.addSymlink("/private/Apps", "/Volumes/Data/Apps");
  env.processTable.setProcess(5007, "/private/Apps/Veldway.app/Contents/Resources/bin/veldwayd");
  env.processes.exits(SupervisionEnv::kPgrep, 0, "5001\n5002\n5003\n5004\n5005\n5006\n5007\n");
  // 0, 1 and a negative pid are all treated as unknown; each rescans and gives the same events.
  for (int32_t pid : {0, 1, -7}) {
    SCOPED_TRACE(pid);
    env.journal.clear();
    env.helper.stopSessionHelper(pid);
    EXPECT_EQ(env.events(), (std::vector<std::string>{
                                "spawn /usr/bin/pgrep -f Contents/Resources/bin/veldwayd",
                                "Veldway: stopping helper pid 5002 from another bundle "
                                "(/Users/tester/Downloads/Veldway.app/Contents/Resources/bin/veldwayd)",
                                "signal 5002 15",
                                "Veldway: stopping helper pid 5006 from another bundle "
                                "(/Volumes/Veldway 100%/Veldway.app/Contents/Resources/bin/veldwayd)",
                                "signal 5006 15"}));
  }
}

// pgrep reports nothing, so the scan ends after its single spawn.
TEST_F(StopSessionHelperTest, UnknownPidWithNoHelpersRunningDoesNothing) {
  env.processes.exits(SupervisionEnv::kPgrep, 1, "");
  env.helper.stopSessionHelper(0);
  EXPECT_EQ(env.events(),
            std::vector<std::string>{"spawn /usr/bin/pgrep -f Contents/Resources/bin/veldwayd"});
}

// A known pid is looked up directly and pgrep never runs. This copy's or another copy's helper
// gets signal 15. Any other executable, including one whose name only starts like the helper, is
// logged and left alone. A pid that has exited is skipped silently.
TEST_F(StopSessionHelperTest, KnownPidIsSignalledOnlyWhenItRunsAHelper) {
  struct Case {
    int32_t pid;
    std::optional<std::string> executable;
    std::vector<std::string> events;
  };
  for (const Case& c : {
           Case{700, SupervisionEnv::kHelper, {"signal 700 15"}},
           Case{
               701, "/Users/tester/Downloads/Veldway.app/Contents/Resources/bin/veldwayd", {"signal 701 15"}},
           Case{702, "/bin/bash", {"Veldway: pid 702 is not a Veldway helper (/bin/bash); left alone"}},
           Case{703,
                "/opt/Veldway.app/Contents/Resources/bin/veldwayd-old",
                {"Veldway: pid 703 is not a Veldway helper "
                 "(/opt/Veldway.app/Contents/Resources/bin/veldwayd-old); "
                 "left alone"}},
           Case{704, std::nullopt, {}},  // exited
           Case{2,
                "/usr/lib/systemd/systemd",
                {"Veldway: pid 2 is not a Veldway helper (/usr/lib/systemd/systemd); left alone"}},
       }) {
    SCOPED_TRACE(c.pid);
    SupervisionEnv env;
    if (c.executable) env.processTable.setProcess(c.pid, *c.executable);
    env.helper.stopSessionHelper(c.pid);
    EXPECT_EQ(env.events(), c.events);
    EXPECT_TRUE(env.processes.spawnRequests().empty()) << "no pgrep for a known pid";
  }
}

// Stopping before any spawn is harmless. Afterwards terminate reaches only a child that is still
// running, but the task is forgotten either way.
TEST(StopSpawnedHelperTaskTest, TerminatesARunningTaskAndForgetsAnyTask) {
  for (bool running : {true, false}) {
    SupervisionEnv env;
    env.files.addFile(SupervisionEnv::kHelper, "", true);
    env.processes.script(SupervisionEnv::kHelper, [](const SpawnOptions&) {
      FakeProcessRunner::Outcome o;
      o.keepsRunning = true;
      return o;
    });
    env.helper.stopSpawnedHelperTask();  // nothing to stop yet
    env.helper.spawnBundledHelperIfNeeded();
    auto child = env.processes.children().at(0);
    if (!running) child->exit();
    env.helper.stopSpawnedHelperTask();
    EXPECT_EQ(child->terminated(), running);
    EXPECT_FALSE(env.helper.hasSpawnedHelperTask());
  }
}

// The update hook (main thread) and a recovery (background) may both stop the
// session helper at once; it is terminated exactly once.
TEST(StopSpawnedHelperTaskTest, ConcurrentStopsTerminateOnce) {
  // Fifty rounds give the race many chances to interleave differently.
  for (int round = 0; round < 50; ++round) {
    SupervisionEnv env;
    env.files.addFile(SupervisionEnv::kHelper, "", true);
    env.processes.script(SupervisionEnv::kHelper, [](const SpawnOptions&) {
      FakeProcessRunner::Outcome o;
      o.keepsRunning = true;
      o.pid = 4100;
      return o;
    });
    env.helper.spawnBundledHelperIfNeeded();
    // Both threads spin on go, so the two stop calls start as close together as possible.
    std::atomic<bool> go{false};
    std::thread a([&] {
      while (!go) std::this_thread::yield();
      env.helper.stopSpawnedHelperTask();
    });
    std::thread b([&] {
      while (!go) std::this_thread::yield();
      env.helper.stopSessionHelper(4100);
    });
    go = true;
    a.join();
    b.join();
    auto child = env.processes.children().at(0);
    auto calls = child->calls();
    // Exactly one terminate reaches the child, whichever call wins.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "terminate"), 1);
    EXPECT_FALSE(env.helper.hasSpawnedHelperTask());
  }
}

}  // namespace
}  // namespace vw
