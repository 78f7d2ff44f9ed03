// Which processes are the browser: main processes only, this user's only;
// which relays prove the extension: children of such a main process. On a
// /proc tree the test writes, and on real processes of two users.
#include "linux/desktop/browser_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace vw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FakeProcess {
  int pid;
  int parent;
  unsigned uid;
  std::string exe;
  std::vector<std::string> args;
};

class FakeProcTree {
 public:
  FakeProcTree() {
    char pattern[] = "/tmp/vw-proc.XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  ~FakeProcTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void add(const FakeProcess& p) {
    const std::string dir = root_ + "/" + std::to_string(p.pid);
    fs::create_directories(dir);
    std::ofstream(dir + "/status") << "Name:\tx\nPPid:\t" << p.parent << "\nUid:\t" << p.uid << "\t" << p.uid
                                   << "\t" << p.uid << "\t" << p.uid << "\n";
    std::ofstream cmdline(dir + "/cmdline", std::ios::binary);
    for (const auto& a : p.args) cmdline << a << '\0';
    if (!p.exe.empty()) fs::create_symlink(p.exe, dir + "/exe");
  }
  // What a process that ends during the scan looks like: its folder is
  // still listed, reading its files fails.
  void endWhileRead(int pid) {
    const std::string cmdline = root_ + "/" + std::to_string(pid) + "/cmdline";
    fs::remove(cmdline);
    fs::create_directory(cmdline);  // opens, and every read fails
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

LocatedBrowser browserRunning(BrowserKind kind, const std::string& program) {
  LocatedBrowser b;
  b.kind = kind;
  b.name = displayName(kind);
  b.command = {program};
  return b;
}

TEST(BrowserProcessesTest, OnlyThisUsersMainProcessesCount) {
  constexpr unsigned kMe = 1000, kOther = 1001;
  FakeProcTree proc;
  const std::string chromium = "/usr/lib/chromium/chromium";
  // A browser with its parts, a second instance (another profile), another
  // user's browser, a kernel thread, and Firefox with a content process.
  proc.add({100, 1, kMe, chromium, {chromium, "--user-data-dir=/a"}});
  proc.add({101, 100, kMe, chromium, {chromium, "--type=zygote"}});
  proc.add({102, 101, kMe, chromium, {chromium, "--type=renderer"}});
  proc.add({103, 100, kMe, chromium, {chromium}});  // started by the browser: a part of it
  proc.add({104, 100, kMe, "/usr/lib/chromium/chrome_crashpad_handler", {"chrome_crashpad_handler"}});
  proc.add({200, 1, kMe, chromium + " (deleted)", {chromium, "--user-data-dir=/b"}});
  proc.add({300, 1, kOther, chromium, {chromium}});
  proc.add({400, 2, 0, "", {}});
  proc.add({500, 1, kMe, "/usr/lib/firefox-esr/firefox-esr", {"firefox-esr"}});
  proc.add(
      {501, 500, kMe, "/usr/lib/firefox-esr/firefox-esr", {"firefox-esr", "-contentproc", "-isForBrowser"}});
  proc.add(
      {502, 501, kMe, "/usr/lib/firefox-esr/firefox-esr", {"firefox-esr", "--profile", "/p"}});  // forked
  // Relays: one the first browser started, one the other user's browser
  // started, one started by hand, one Firefox started.
  proc.add({600, 100, kMe, "/A/Veldway.app/Contents/PlugIns/x/Veldway Control", {"Veldway Control"}});
  proc.add({601, 300, kOther, "/A/Veldway Control", {"Veldway Control"}});
  proc.add({602, 1, kMe, "/A/Veldway Control", {"Veldway Control"}});
  proc.add({603, 500, kMe, "/A/Veldway Control", {"Veldway Control"}});

  const BrowserProcesses chromiumProcesses(browserRunning(BrowserKind::Chromium, "/usr/bin/chromium"),
                                           proc.root(), kMe);
  EXPECT_EQ(chromiumProcesses.mainProcesses(), (std::vector<int>{100, 200}));
  EXPECT_EQ(chromiumProcesses.childrenNamed("Veldway Control"), std::vector<int>{600});

  const BrowserProcesses firefoxProcesses(
      browserRunning(BrowserKind::Firefox, "/usr/lib/firefox-esr/firefox-esr"), proc.root(), kMe);
  EXPECT_EQ(firefoxProcesses.mainProcesses(), std::vector<int>{500});
  EXPECT_EQ(firefoxProcesses.childrenNamed("Veldway Control"), std::vector<int>{603});

  const BrowserProcesses asOther(browserRunning(BrowserKind::Chromium, "/usr/bin/chromium"), proc.root(),
                                 kOther);
  EXPECT_EQ(asOther.mainProcesses(), std::vector<int>{300});
}

TEST(BrowserProcessesTest, ALauncherIsNotTheBrowser) {
  FakeProcTree proc;
  proc.add({10, 1, 1000, "/usr/bin/flatpak", {"flatpak", "run", "org.gnome.Maps"}});
  proc.add({11, 1, 1000, "/app/chromium/chromium", {"chromium"}});
  LocatedBrowser sandboxed = browserRunning(BrowserKind::Chromium, "/usr/bin/flatpak");
  sandboxed.command.insert(sandboxed.command.end(), {"run", "org.chromium.Chromium"});
  EXPECT_EQ(BrowserProcesses(sandboxed, proc.root(), 1000).mainProcesses(), std::vector<int>{11});
}

// Programs of the same name from elsewhere are other browsers, or a test
// tool's, and must never be quit or killed for the located one.
TEST(BrowserProcessesTest, OnlyTheLocatedBrowsersInstallFolderCounts) {
  constexpr unsigned kMe = 1000;
  FakeProcTree proc;
  proc.add({10, 1, kMe, "/usr/lib/chromium/chromium", {"chromium"}});
  proc.add({11, 1, kMe, "/opt/google/chrome/chrome", {"/opt/google/chrome/chrome"}});
  proc.add({12, 1, kMe, "/home/p/.cache/ms-playwright/chromium-1140/chrome-linux/chrome", {"chrome"}});
  proc.add({13, 1, kMe, "/tmp/tool/chromium", {"chromium"}});
  proc.add({14, 1, kMe, "/usr/lib/firefox-esr/firefox-esr", {"firefox-esr"}});
  proc.add({15, 1, kMe, "/home/p/.local/firefox/firefox", {"firefox"}});
  proc.add({16, 11, kMe, "/A/Veldway Control", {"Veldway Control"}});

  struct Case {
    const char* name;
    LocatedBrowser browser;
    std::vector<int> mains;
  };
  const Case cases[] = {
      {"Chromium's launcher script", browserRunning(BrowserKind::Chromium, "/usr/bin/chromium"), {10}},
      {"Google Chrome", browserRunning(BrowserKind::Chrome, "/usr/bin/google-chrome-stable"), {11}},
      {"Firefox", browserRunning(BrowserKind::Firefox, "/usr/bin/firefox"), {14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BrowserProcesses processes(c.browser, proc.root(), kMe);
    EXPECT_EQ(processes.mainProcesses(), c.mains);
  }
  // A relay that Google Chrome started proves nothing about Chromium.
  const BrowserProcesses chromium(browserRunning(BrowserKind::Chromium, "/usr/bin/chromium"), proc.root(),
                                  kMe);
  EXPECT_TRUE(chromium.childrenNamed("Veldway Control").empty());
}

TEST(BrowserProcessesTest, AProcessThatEndsDuringTheScanIsLeftOut) {
  FakeProcTree proc;
  const std::string chromium = "/usr/lib/chromium/chromium";
  proc.add({10, 1, 1000, chromium, {chromium}});
  proc.add({11, 1, 1000, chromium, {chromium, "--user-data-dir=/b"}});
  proc.endWhileRead(11);
  const BrowserProcesses processes(browserRunning(BrowserKind::Chromium, "/usr/bin/chromium"), proc.root(),
                                   1000);
  EXPECT_EQ(processes.mainProcesses(), std::vector<int>{10});
}

TEST(BrowserProcessesTest, NoRelayWithoutTheBrowser) {
  FakeProcTree proc;
  proc.add({10, 1, 1000, "/A/Veldway Control", {"Veldway Control"}});
  const BrowserProcesses processes(browserRunning(BrowserKind::Chrome, "/opt/google/chrome/google-chrome"),
                                   proc.root(), 1000);
  EXPECT_TRUE(processes.mainProcesses().empty());
  EXPECT_TRUE(processes.childrenNamed("Veldway Control").empty());
}

// Real processes: a program named like the browser, once as this user and
// once as another (setpriv). Needs root to change user; isolated, so both
// end with the test's namespace.
TEST(BrowserProcessesTest, AnotherUsersRealProcessIsNotCounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  // A folder the other user can reach: the private /tmp of this isolated run.
  char folder[] = "/tmp/vw-other-user.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const std::string program = std::string(folder) + "/chromium";
  fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::all);

  test::ChildGuard mine = test::ChildGuard::start({program, "60"});
  test::ChildGuard other = test::ChildGuard::start(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program, "60"});
  const BrowserProcesses processes(browserRunning(BrowserKind::Chromium, program));
  // setpriv execs the program: wait until the other user's copy runs it.
  ASSERT_TRUE(test::waitUntil(
      [&] { return test::readFile("/proc/" + std::to_string(other.pid()) + "/comm") == "chromium\n"; }, 5s));
  EXPECT_EQ(processes.mainProcesses(), std::vector<int>{mine.pid()});
}

}  // namespace
}  // namespace vw
