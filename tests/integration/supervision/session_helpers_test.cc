#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "supervision_itest.h"

namespace vw {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::gone;
using test::readText;
using test::reaped;

class SessionHelpersTest : public ::testing::Test, protected test::SupervisionItest {
 protected:
  void SetUp() override {
    // The tests create and remove files in the home folder: only ever a
    // temporary one.
    if (!std::getenv("VW_ISOLATED")) GTEST_SKIP() << "runs only isolated, with a temporary HOME";
    fs::remove_all(home() + "/.veldway");
  }
  std::string home() const { return files.homeDirectory(); }
  std::string logFile() const { return home() + "/.veldway/helperd.log"; }

  // Spawns this copy's helper and returns its pid, from the log line.
  pid_t spawn() {
    const size_t before = log.lines().size();
    helper.spawnBundledHelperIfNeeded();
    auto lines = log.lines();
    if (lines.size() != before + 1) return -1;
    const std::string prefix = "Veldway: spawned bundled veldwayd pid=";
    if (lines.back().rfind(prefix, 0) != 0) return -1;
    const pid_t pid = std::stoi(lines.back().substr(prefix.size()));
    reaper.add(pid);
    return pid;
  }
};

TEST_F(SessionHelpersTest, LogFolderAndFileAreCreatedThenAppendedTo) {
  ASSERT_FALSE(files.exists(home() + "/.veldway"));

  // The usual umask would leave both open to everyone; the log names the
  // person's sites, so they are theirs alone.
  const mode_t umaskBefore = ::umask(022);
  const pid_t first = spawn();
  ::umask(umaskBefore);
  ASSERT_GT(first, 0) << ::testing::PrintToString(log.lines());
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::stat((home() + "/.veldway").c_str(), &folder), 0);
  ASSERT_EQ(::stat(logFile().c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_TRUE(helper.hasSpawnedHelperTask());
  // Both of the helper's streams end up in the one log.
  const std::string firstOut = "fake veldwayd " + std::to_string(first) + ": stdout\n";
  const std::string firstErr = "fake veldwayd " + std::to_string(first) + ": stderr\n";
  ASSERT_TRUE(eventually([&] { return readText(logFile()) == firstOut + firstErr; })) << readText(logFile());

  helper.stopSpawnedHelperTask();
  EXPECT_TRUE(eventually([&] { return reaped(first); })) << "stopped, and no zombie left";
  EXPECT_FALSE(helper.hasSpawnedHelperTask());

  const pid_t second = spawn();
  ASSERT_GT(second, 0);
  const std::string secondOut = "fake veldwayd " + std::to_string(second) + ": stdout\n";
  const std::string secondErr = "fake veldwayd " + std::to_string(second) + ": stderr\n";
  EXPECT_TRUE(eventually([&] { return readText(logFile()) == firstOut + firstErr + secondOut + secondErr; }))
      << readText(logFile());
}

TEST_F(SessionHelpersTest, HelperStartsWithoutItsLogWhenTheLogCannotBeOpened) {
  // A folder where the log file should be: it exists but cannot be written.
  fs::create_directories(logFile());
  const pid_t pid = spawn();
  ASSERT_GT(pid, 0) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(gone(pid));
  EXPECT_TRUE(fs::is_directory(logFile()));
}

TEST_F(SessionHelpersTest, MissingHelperIsLogged) {
  fs::remove(helperOf(bundle.bundlePath()));
  helper.spawnBundledHelperIfNeeded();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Veldway: bundled veldwayd missing at " +
                                                  helperOf(bundle.bundlePath())});
}

TEST_F(SessionHelpersTest, PgrepFindsTheHelpersOfEveryCopy) {
  const pid_t own = start(helperOf(bundle.bundlePath()));
  const pid_t other = start(helperOf(makeBundle("Downloads/Veldway.app")));
  ASSERT_GT(own, 0);
  ASSERT_GT(other, 0);
  auto pids = helper.veldwaydPids();
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<int32_t>{std::min(own, other), std::max(own, other)}));
}

TEST_F(SessionHelpersTest, PgrepOutputIsReadThroughARealPipe) {
  const std::string fakePgrep = root() + "/pgrep";
  {
    std::ofstream script(fakePgrep);
    script << "#!/bin/sh\nprintf '  101\\n\\n\\t202 \\n\\n303\\n'\nexit 0\n";
  }
  fs::permissions(fakePgrep, fs::perms::owner_all);
  platform.paths.pgrep = fakePgrep;
  EXPECT_EQ(helper.veldwaydPids(), (std::vector<int32_t>{101, 202, 303}));
  platform.paths.pgrep = root() + "/no-such-pgrep";
  EXPECT_TRUE(helper.veldwaydPids().empty());
}

TEST_F(SessionHelpersTest, UnknownPidStopsTheHelperOfAnotherCopyOnly) {
  const std::string otherCopy = makeBundle("Downloads/Veldway.app");
  const std::string notVeldway = makeBundle("Other/Elsewhere.app");
  const pid_t own = start(helperOf(bundle.bundlePath()));
  const pid_t other = start(helperOf(otherCopy));
  const pid_t unrelated = start(helperOf(notVeldway));
  ASSERT_GT(own, 0);
  ASSERT_GT(other, 0);
  ASSERT_GT(unrelated, 0);

  helper.stopSessionHelper(0);

  EXPECT_EQ(log.lines(), std::vector<std::string>{"Veldway: stopping helper pid " + std::to_string(other) +
                                                  " from another bundle (" + helperOf(otherCopy) + ")"});
  EXPECT_TRUE(eventually([&] { return gone(other); }));
  EXPECT_FALSE(gone(own)) << "this copy's helper keeps running";
  EXPECT_FALSE(gone(unrelated)) << "not in a bundle named Veldway.app";
}

TEST_F(SessionHelpersTest, OwnHelperReachedThroughALinkIsNotStopped) {
  const pid_t own = start(helperOf(bundle.bundlePath()));
  ASSERT_GT(own, 0);
  // The app itself runs through a link to its folder; the kernel reports the
  // helper's real path.
  fs::create_directory_symlink(root() + "/Apps", root() + "/Linked");
  bundle.setPath(root() + "/Linked/Veldway.app");
  helper.stopSessionHelper(0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(gone(own));
}

TEST_F(SessionHelpersTest, KnownPidIsStoppedOnlyWhenItIsAHelper) {
  const pid_t session = start(helperOf(makeBundle("Desktop/Veldway.app")));
  const std::string sleepBinary = fs::canonical("/bin/sleep").string();
  const pid_t unrelated = start("/bin/sleep", {"1000"});
  ASSERT_GT(session, 0);
  ASSERT_GT(unrelated, 0);
  ASSERT_TRUE(eventually([&] { return processTable.executablePath(unrelated) == sleepBinary; }));

  helper.stopSessionHelper(session);
  EXPECT_TRUE(eventually([&] { return gone(session); }));
  EXPECT_TRUE(log.lines().empty()) << "a helper is stopped silently";

  helper.stopSessionHelper(unrelated);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"Veldway: pid " + std::to_string(unrelated) +
                                     " is not a Veldway helper (" + sleepBinary + "); left alone"});
  EXPECT_FALSE(gone(unrelated));
}

TEST_F(SessionHelpersTest, ExitedPidIsIgnored) {
  const pid_t exited = start("/bin/true", {}, /*shortLived=*/true);
  ASSERT_GT(exited, 0);
  // The runner collects it the moment it exits.
  ASSERT_TRUE(eventually([&] { return reaped(exited); }));
  helper.stopSessionHelper(exited);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SessionHelpersTest, SpawnedHelperIsTerminatedAndForgottenByItsPid) {
  const pid_t pid = spawn();
  ASSERT_GT(pid, 0);
  log.clear();
  helper.stopSessionHelper(pid);
  EXPECT_TRUE(eventually([&] { return reaped(pid); })) << "stopped, and no zombie left";
  EXPECT_FALSE(helper.hasSpawnedHelperTask());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SessionHelpersTest, AHelperForgottenForANewerOneLeavesNoZombieOnceItExits) {
  const pid_t first = spawn();
  const pid_t second = spawn();
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_FALSE(gone(first)) << "the earlier helper is forgotten, not stopped";

  // Later it is stopped by the id it reported, as a session copy would be.
  helper.stopSessionHelper(first);
  EXPECT_TRUE(eventually([&] { return reaped(first); }));
  EXPECT_TRUE(helper.hasSpawnedHelperTask()) << "the newer one is still the one this run knows";

  helper.stopSpawnedHelperTask();
  EXPECT_TRUE(eventually([&] { return reaped(second); }));
}

}  // namespace
}  // namespace vw
