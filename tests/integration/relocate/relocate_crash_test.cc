// The relocation killed at every step: a child process runs it over the real
// file system and dies right before its Nth file operation or tool run; the
// parent then checks that the Applications folder still holds a whole copy
// that passes the signature check, old or new, and that the next attempt
// finishes the job.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "relocate/relocate_env.h"

namespace vw::test {
namespace {

constexpr int kKilledStatus = 86;

// Counts the steps that change something on disk or run a tool and dies,
// like a process killed from outside, right before step `dieAt` (never when
// 0).
class Steps {
 public:
  explicit Steps(int dieAt) : dieAt_(dieAt) {}
  void next() {
    if (++count_ == dieAt_) ::_exit(kKilledStatus);
  }
  int count() const { return count_; }

 private:
  int dieAt_;
  int count_ = 0;
};

class DyingFileSystem : public ForwardingFileSystem {
 public:
  DyingFileSystem(FileSystem& inner, Steps& steps) : ForwardingFileSystem(inner), steps_(steps) {}
  FsError removeItem(const std::string& p) override {
    return step([&] { return inner_.removeItem(p); });
  }
  FsError copyItem(const std::string& a, const std::string& b) override {
    return step([&] { return inner_.copyItem(a, b); });
  }
  FsError moveItem(const std::string& a, const std::string& b) override {
    return step([&] { return inner_.moveItem(a, b); });
  }
  FsError exchangeItems(const std::string& a, const std::string& b) override {
    return step([&] { return inner_.exchangeItems(a, b); });
  }

 private:
  template <typename Op>
  FsError step(Op op) {
    steps_.next();
    return op();
  }
  Steps& steps_;
};

class DyingRunner : public ProcessRunner {
 public:
  DyingRunner(ProcessRunner& inner, Steps& steps) : inner_(inner), steps_(steps) {}
  SpawnResult spawn(const SpawnOptions& options) override {
    steps_.next();
    return inner_.spawn(options);
  }

 private:
  ProcessRunner& inner_;
  Steps& steps_;
};

struct CrashCase {
  const char* name;
  bool atomicSwap;  // whether the file system can exchange two folders
};

class RelocateCrashTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  RelocateCrashTest() { fs::create_directories(applications_); }

  // Sets up an installed old copy and a downloaded new one.
  void prepare() {
    fs::remove_all(applications_);
    fs::create_directories(applications_);
    makeSignedBundle(installed_, "1.0");
    if (!fs::exists(downloaded_)) {
      makeSignedBundle(downloaded_, "2.0");
      setQuarantine(downloaded_);
    }
  }

  // Runs one relocation in this process, dying before step `dieAt`; returns
  // the number of steps a full run took.
  int relocate(int dieAt) {
    Steps steps(dieAt);
    RelocationRig rig(downloaded_, applications_);
    if (!GetParam().atomicSwap) rig.failing.failEveryExchange();
    DyingFileSystem files(rig.failing, steps);
    DyingRunner runner(rig.processes, steps);
    rig.platform.files = &files;
    rig.platform.processes = &runner;
    rig.relocate.relocateAndRelaunch(downloaded_);
    return steps.count();
  }

  // The same in a child process; its exit status.
  int relocateInChild(int dieAt) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      try {
        relocate(dieAt);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  ScratchDir scratch_;
  const std::string applications_ = scratch_ / "Applications";
  const std::string downloaded_ = scratch_ / "Downloads/Veldway.app";
  const std::string installed_ = applications_ + "/Veldway.app";
  const std::string backup_ = applications_ + "/Veldway.vw-backup.app";
};

TEST_P(RelocateCrashTest, AKillAtAnyStepLeavesAWorkingCopy) {
  prepare();
  const int steps = relocate(0);
  ASSERT_EQ(versionAt(installed_), "2.0");
  ASSERT_GE(steps, 8);

  for (int dieAt = 1; dieAt <= steps; ++dieAt) {
    SCOPED_TRACE("killed before step " + std::to_string(dieAt) + " of " + std::to_string(steps));
    prepare();
    ASSERT_EQ(relocateInChild(dieAt), kKilledStatus);

    if (GetParam().atomicSwap) {
      ASSERT_TRUE(verifies(installed_)) << "no working copy at the destination";
      const std::string version = versionAt(installed_);
      EXPECT_TRUE(version == "1.0" || version == "2.0") << version;
    } else if (!fs::exists(installed_)) {
      // Killed between moving the old copy aside and the new one in: the
      // old copy waits, whole, under the backup name.
      ASSERT_TRUE(verifies(backup_)) << "neither a copy nor a backup";
      EXPECT_EQ(versionAt(backup_), "1.0");
    } else {
      ASSERT_TRUE(verifies(installed_));
    }

    // The next attempt repairs and completes the install.
    ASSERT_EQ(relocateInChild(0), 0);
    EXPECT_TRUE(verifies(installed_));
    EXPECT_EQ(versionAt(installed_), "2.0");
    EXPECT_FALSE(quarantined(installed_));
    EXPECT_EQ(fs::directory_iterator(applications_)->path().filename(), "Veldway.app");
    EXPECT_EQ(std::distance(fs::directory_iterator(applications_), fs::directory_iterator()), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystem, RelocateCrashTest,
                         ::testing::Values(CrashCase{"WithAtomicSwap", true},
                                           CrashCase{"WithoutAtomicSwap", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw::test
