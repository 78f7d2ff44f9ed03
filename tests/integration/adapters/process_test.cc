// Child processes and the process table, with the tests' own child program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/process/posix_process_runner.h"
#include "linux/process/proc_process_table.h"
#include "support/e2e.h"

namespace vw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kChild = VW_ADAPTERS_CHILD;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True while `pid` exists and has not yet exited (a zombie counts as gone).
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Nothing is left of `pid`, not even a zombie: someone collected its status.
bool reaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Kills whatever the test started, even when an assertion ends it early.
class Reaper {
 public:
  ~Reaper() {
    for (int pid : pids_) ::kill(pid, SIGKILL);
  }
  void add(int pid) { pids_.push_back(pid); }

 private:
  std::vector<int> pids_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vw-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  SpawnOptions child(std::vector<std::string> args) {
    SpawnOptions o;
    o.executable = kChild;
    o.args = std::move(args);
    return o;
  }
  ChildProcessPtr start(const SpawnOptions& options) {
    SpawnResult r = runner_.spawn(options);
    EXPECT_EQ(r.error, "");
    if (r.process) reaper_.add(r.process->pid());
    return std::move(r.process);
  }
  // The test child copied to `path` and started from there; it waits to be
  // terminated.
  ChildProcessPtr startCopyAt(const fs::path& path) {
    fs::copy_file(kChild, path);
    SpawnOptions o = child({"wait"});
    o.executable = path.string();
    return start(o);
  }
  // Runs to the end and returns its standard output.
  std::string output(SpawnOptions options) {
    options.out = Stdio::pipe();
    auto p = start(options);
    if (!p) return "<not started>";
    std::string out = p->readAllStdout();
    EXPECT_EQ(p->waitUntilExit(), 0);
    return out;
  }

  fs::path dir_;
  PosixProcessRunner runner_;
  Reaper reaper_;
};

TEST_F(ProcessTest, OutputToAFileIsAppendedAndStderrCanShareIt) {
  const fs::path log = dir_ / "helperd.log";
  std::ofstream(log) << "earlier\n";
  for (int run = 0; run < 2; ++run) {
    SpawnOptions o = child({"both", "out" + std::to_string(run) + ",", "err" + std::to_string(run) + "\n"});
    o.in = Stdio::null();
    o.out = Stdio::file(log.string());
    o.err = Stdio::sameAsOut();
    auto p = start(o);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->waitUntilExit(), 0);
  }
  EXPECT_EQ(readFile(log), "earlier\nout0,err0\nout1,err1\n");

  // A missing file is created.
  SpawnOptions o = child({"out", "fresh"});
  o.out = Stdio::file((dir_ / "new.log").string());
  auto p = start(o);
  ASSERT_TRUE(p);
  p->waitUntilExit();
  EXPECT_EQ(readFile(dir_ / "new.log"), "fresh");
}

TEST_F(ProcessTest, PipeDeliversAllOutputAndOtherStreamsAreNull) {
  EXPECT_EQ(output(child({"out", "12345\n67\n"})), "12345\n67\n");
  // Far beyond a pipe's buffer: only reading to the end lets it finish.
  EXPECT_EQ(output(child({"big", "300000"})).size(), 300000u);

  SpawnOptions fromNull = child({"count-stdin"});
  fromNull.in = Stdio::null();
  fromNull.err = Stdio::null();
  EXPECT_EQ(output(fromNull), "0");

  // Without a pipe there is nothing to read.
  SpawnOptions quiet = child({"out", "x"});
  quiet.out = Stdio::null();
  auto p = start(quiet);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->readAllStdout(), "");
  EXPECT_EQ(p->waitUntilExit(), 0);
}

TEST_F(ProcessTest, WhatCannotBeStartedComesBackAsAnError) {
  const fs::path plain = dir_ / "not-a-program";
  std::ofstream(plain) << "just text\n";
  fs::permissions(plain, fs::perms::owner_all);  // executable, but no program
  const fs::path noExec = dir_ / "no-exec";
  fs::copy_file(kChild, noExec);
  fs::permissions(noExec, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    const char* name;
    SpawnOptions options;
  };
  SpawnOptions unopenable = child({"out", "x"});
  unopenable.out = Stdio::file((dir_ / "no/such/folder/log").string());
  auto run = [](const fs::path& executable) {
    SpawnOptions o;
    o.executable = executable.string();
    return o;
  };
  const std::vector<Case> cases = {
      {"missing executable", run(dir_ / "missing")},
      {"file without execute permission", run(noExec)},
      {"folder", run(dir_)},
      {"text file without an interpreter line", run(plain)},
      {"output file that cannot be opened", unopenable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnResult r = runner_.spawn(c.options);
    EXPECT_FALSE(r.process);
    EXPECT_FALSE(r.error.empty());
  }
}

TEST_F(ProcessTest, ExitStatusTerminationAndRunningState) {
  auto exits = start(child({"exit", "3"}));
  ASSERT_TRUE(exits);
  EXPECT_EQ(exits->waitUntilExit(), 3);
  EXPECT_EQ(exits->waitUntilExit(), 3) << "the status is remembered";
  EXPECT_FALSE(exits->isRunning());
  exits->terminate();  // after collection: nothing is signalled

  auto waits = start(child({"wait"}));
  ASSERT_TRUE(waits);
  EXPECT_TRUE(waits->isRunning());
  waits->terminate();
  EXPECT_EQ(waits->waitUntilExit(), 128 + SIGTERM);
  EXPECT_FALSE(waits->isRunning());
}

TEST_F(ProcessTest, AChildNobodyWaitsForAnyMoreIsReapedWhenItExits) {
  struct Case {
    const char* name;
    std::function<void(ChildProcessPtr&)> letGo;  // ends up with `child` dropped
  };
  for (const Case& c : {
           Case{"terminated, then dropped",
                [](ChildProcessPtr& child) {
                  child->terminate();
                  child.reset();
                }},
           Case{"dropped while running, killed later",
                [](ChildProcessPtr& child) {
                  const int pid = child->pid();
                  child.reset();
                  EXPECT_TRUE(alive(pid)) << "dropping a child never stops it";
                  ::kill(pid, SIGTERM);
                }},
       }) {
    SCOPED_TRACE(c.name);
    ChildProcessPtr child = start(this->child({"wait"}));
    ASSERT_TRUE(child);
    const int pid = child->pid();
    c.letGo(child);
    EXPECT_TRUE(test::waitUntil([&] { return reaped(pid); }, 5s));
  }
}

// A session helper that dies while the application still holds it must not
// wait as a zombie for the next look at it; its holder still learns how it ended.
TEST_F(ProcessTest, AHeldChildIsReapedTheMomentItExitsAndKeepsItsStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(int pid)> end;
    int status;
  };
  for (const Case& c : {
           Case{"killed from outside", {"wait"}, [](int pid) { ::kill(pid, SIGKILL); }, 128 + SIGKILL},
           Case{"exits on its own", {"exit", "7"}, [](int) {}, 7},
       }) {
    SCOPED_TRACE(c.name);
    ChildProcessPtr held = start(child(c.args));
    ASSERT_TRUE(held);
    const int pid = held->pid();
    c.end(pid);
    EXPECT_TRUE(test::waitUntil([&] { return reaped(pid); }, 5s)) << "left a zombie while held";
    EXPECT_FALSE(held->isRunning());
    EXPECT_EQ(held->waitUntilExit(), c.status);
    held->terminate();  // collected: nothing is signalled
  }
}

TEST_F(ProcessTest, SynchronousRunsKeepTheirStatusWhileDroppedChildrenAreReaped) {
  // A dropped child that is still running keeps the reaper watching.
  ChildProcessPtr dropped = start(child({"wait"}));
  ASSERT_TRUE(dropped);
  const int droppedPid = dropped->pid();
  dropped.reset();
  for (int status : {0, 3, 42, 255}) {
    ChildProcessPtr run = start(child({"exit", std::to_string(status)}));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->waitUntilExit(), status);
  }
  // Dropped after it exited on its own, before anyone looked.
  ChildProcessPtr quick = start(child({"exit", "0"}));
  ASSERT_TRUE(quick);
  const int quickPid = quick->pid();
  ASSERT_TRUE(test::waitUntil([&] { return !alive(quickPid); }, 5s));
  quick.reset();
  // The reaper collects it on its own thread, so the test waits for that.
  EXPECT_TRUE(test::waitUntil([&] { return reaped(quickPid); }, 5s));

  ::kill(droppedPid, SIGKILL);
  EXPECT_TRUE(test::waitUntil([&] { return reaped(droppedPid); }, 5s));
}

TEST_F(ProcessTest, WaitAndIsRunningFromTwoThreadsAgree) {
  auto p = start(child({"wait"}));
  ASSERT_TRUE(p);
  int waited = -1;
  std::thread waiter([&] { waited = p->waitUntilExit(); });
  EXPECT_TRUE(p->isRunning());
  p->terminate();
  waiter.join();
  EXPECT_EQ(waited, 128 + SIGTERM);
  EXPECT_FALSE(p->isRunning());
}

TEST_F(ProcessTest, ExtraEnvironmentIsAddedAndOverrides) {
  ::setenv("VW_ADAPTERS_INHERITED", "parent", 1);
  SpawnOptions o = child({"env", "VW_ADAPTERS_INHERITED"});
  EXPECT_EQ(output(o), "parent");
  o.extraEnv = {{"VW_ADAPTERS_INHERITED", "child"}};
  EXPECT_EQ(output(o), "child");
  o = child({"env", "XPC_SERVICE_NAME"});
  o.extraEnv = {{"XPC_SERVICE_NAME", "dev.quillfern.veldwayd"}};
  EXPECT_EQ(output(o), "dev.quillfern.veldwayd");
  ::unsetenv("VW_ADAPTERS_INHERITED");
}

TEST_F(ProcessTest, ChildGetsOnlyTheStandardStreamsAndCleanSignals) {
  // Left open without close-on-exec, as careless code elsewhere might.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // Ignored and blocked here; a child must not start out that way.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  const std::string fds = output(child({"fds"}));
  const std::string signals = output(child({"signals"}));

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
  EXPECT_EQ(fds, "0 1 2");
  EXPECT_EQ(signals, "clean");
}

// A detached child leads its own session, so killing the group of the
// process that started it leaves it running; an attached one dies with it.
TEST_F(ProcessTest, DetachedChildOutlivesItsParentsProcessGroup) {
  for (bool detached : {true, false}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    SpawnOptions o = child({"spawn-and-wait", detached ? "1" : "0", "wait"});
    o.detached = true;  // the intermediate gets a group of its own to kill
    o.out = Stdio::pipe();
    auto parent = start(o);
    ASSERT_TRUE(parent);
    const int grandchild = std::atoi(parent->readAllStdout().c_str());
    ASSERT_GT(grandchild, 1);
    reaper_.add(grandchild);
    ASSERT_TRUE(alive(grandchild));
    EXPECT_EQ(::getsid(grandchild) == grandchild, detached);

    ::kill(-parent->pid(), SIGKILL);
    EXPECT_EQ(parent->waitUntilExit(), 128 + SIGKILL);
    if (detached) {
      EXPECT_TRUE(alive(grandchild));
    } else {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (alive(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      EXPECT_FALSE(alive(grandchild));
    }
    ::kill(grandchild, SIGKILL);
  }
}

TEST_F(ProcessTest, DetachedChildLeadsItsOwnSession) {
  SpawnOptions o = child({"session"});
  EXPECT_EQ(output(o), "member");
  o.detached = true;
  EXPECT_EQ(output(o), "leader");
}

TEST_F(ProcessTest, ExecutablePathOfRunningGoneAndInvalidProcesses) {
  ProcProcessTable table;
  EXPECT_EQ(table.executablePath(table.currentPid()), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(table.currentPid(), ::getpid());
  EXPECT_EQ(table.currentUid(), ::getuid());

  auto p = start(child({"wait"}));
  ASSERT_TRUE(p);
  EXPECT_EQ(table.executablePath(p->pid()), kChild);
  table.sendSignal(p->pid(), SIGTERM);
  EXPECT_EQ(p->waitUntilExit(), 128 + SIGTERM);
  EXPECT_FALSE(table.executablePath(p->pid())) << "a collected process has no path";
  EXPECT_FALSE(table.executablePath(0));
  EXPECT_FALSE(table.executablePath(-1));
}

// The path as the process was started, with what the reading has to mend.
TEST_F(ProcessTest, ExecutablePathOfOddFileNames) {
  const struct {
    std::string file;
    std::string reported;
  } cases[] = {
      {"Veld\xffway", "Veld\xEF\xBF\xBDway"},        // invalid UTF-8 is repaired
      {"veldwayd (deleted)", "veldwayd (deleted)"},  // a real name, not the kernel's marker
  };
  ProcProcessTable table;
  for (const auto& c : cases) {
    auto p = startCopyAt(dir_ / c.file);
    ASSERT_TRUE(p) << c.reported;
    EXPECT_EQ(table.executablePath(p->pid()), (dir_ / c.reported).string());
    p->terminate();
    p->waitUntilExit();
  }
}

// An update replaces the helper's executable under a running helper; the
// process still reports the path it was started from, as the platform does.
TEST_F(ProcessTest, ExecutablePathOfAReplacedExecutableIsItsOriginalPath) {
  const fs::path helper = dir_ / "veldwayd";
  auto p = startCopyAt(helper);
  ASSERT_TRUE(p);
  fs::remove(helper);
  fs::copy_file(kChild, helper);  // the new version at the same path
  ProcProcessTable table;
  EXPECT_EQ(table.executablePath(p->pid()), helper.string());
  fs::remove(helper);
  EXPECT_EQ(table.executablePath(p->pid()), helper.string());
  p->terminate();
  p->waitUntilExit();
}

// kill() reads ids 0 and below as process groups; the table must not.
// Checked in a child of its own group, so a fault cannot reach the test run.
TEST_F(ProcessTest, SendSignalNeverSignalsAProcessGroup) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGUSR1, SIG_DFL);
    ProcProcessTable table;
    table.sendSignal(0, SIGUSR1);
    table.sendSignal(-::getpid(), SIGUSR1);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the child was signalled";
}

}  // namespace
}  // namespace vw
