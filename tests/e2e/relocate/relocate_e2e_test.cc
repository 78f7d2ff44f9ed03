// The real bundle installs itself: started from a Downloads folder with the
// quarantine mark, it copies itself into /Applications, checks and unmarks
// the copy, and relaunches from there.
//
// Runs as root in the isolated runner's namespaces. /Applications is a
// private tmpfs for the test (the folder is made for it when missing and
// removed after), so nothing outside the test sees the install.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/e2e.h"

namespace vw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kApplications = "/Applications";
constexpr const char* kInstalled = "/Applications/Veldway.app";
constexpr const char* kQuarantine = "user.com.apple.quarantine";
constexpr const char* kRequirement =
    "anchor apple generic and identifier \"dev.quillfern.Veldway\" and certificate leaf[subject.OU] = "
    "\"7KQ4ZP2M9X\"";

// Process ids whose executable lies inside `bundle`.
std::vector<pid_t> processesFrom(const std::string& bundle) {
  std::vector<pid_t> out;
  for (auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
    if (!ec && exe.rfind(bundle + "/", 0) == 0) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

void stopProcessesFrom(const std::string& bundle) {
  for (pid_t pid : processesFrom(bundle)) ::kill(pid, SIGTERM);
  if (!waitUntil([&] { return processesFrom(bundle).empty(); }, 3s))
    for (pid_t pid : processesFrom(bundle)) ::kill(pid, SIGKILL);
}

class RelocateE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !std::getenv("VW_ISOLATED")) GTEST_SKIP() << "needs root in an isolated run";
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    home_ = envOr("HOME", "");
    ASSERT_NE(home_, "/root") << "must run isolated, with a temporary HOME";
    built_ = envOr("VW_BUNDLE_DIR", "");
    ASSERT_TRUE(fs::exists(built_ + "/Contents/MacOS/Veldway")) << built_;

    std::error_code ec;
    createdApplications_ = fs::create_directory(kApplications, ec);
    ASSERT_EQ(::mount("tmpfs", kApplications, "tmpfs", 0, "mode=0755"), 0) << "cannot mount /Applications";
    mounted_ = true;
  }

  void TearDown() override {
    stopProcessesFrom(kInstalled);
    stopProcessesFrom(downloaded());
    if (mounted_) ::umount2(kApplications, MNT_DETACH);
    std::error_code ec;
    if (createdApplications_) fs::remove(kApplications, ec);
  }

  std::string downloaded() const { return home_ + "/Downloads/Veldway.app"; }
  std::string appLog() const { return home_ + "/app.log"; }

  XvfbDisplay display_;
  std::string home_;
  std::string built_;
  bool createdApplications_ = false;
  bool mounted_ = false;
};

TEST_F(RelocateE2ETest, ADownloadedCopyInstallsItselfAndRelaunchesFromApplications) {
  fs::create_directories(home_ + "/Downloads");
  fs::copy(built_, downloaded(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string mark = "0083;65f0c1a2;Safari;";
  ASSERT_EQ(::setxattr(downloaded().c_str(), kQuarantine, mark.data(), mark.size(), 0), 0);
  const double startedAt = static_cast<double>(std::time(nullptr));

  ChildGuard first =
      ChildGuard::start({downloaded() + "/Contents/MacOS/Veldway"}, {{"DISPLAY", display_.name()}}, appLog());
  const auto status = first.waitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "the downloaded copy did not quit\n" << readFile(appLog());
  EXPECT_EQ(*status, 0);

  const std::string log = readFile(appLog());
  EXPECT_NE(log.find("Veldway: not registering the helper agent from " + downloaded() + "; relocating first"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Veldway: relocated " + downloaded() + " -> /Applications/Veldway.app; relaunching"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Veldway: relocation failed"), std::string::npos) << log;

  // Installed, whole, and no longer marked as downloaded.
  const std::string codesign = built_ + "/Contents/Resources/platform/bin/codesign";
  EXPECT_EQ(std::system(("'" + codesign + "' --verify --deep --strict '-R=" + kRequirement + "' " +
                         kInstalled + " >/dev/null 2>&1")
                            .c_str()),
            0);
  EXPECT_LT(::getxattr(kInstalled, kQuarantine, nullptr, 0), 0);
  std::vector<std::string> entries;
  for (auto& e : fs::directory_iterator(kApplications)) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"Veldway.app"});
  EXPECT_TRUE(fs::exists(downloaded())) << "a copy in Downloads stays";

  // The attempt was recorded before relaunching.
  const std::string defaults = readFile(home_ + "/Library/Preferences/dev.quillfern.Veldway.plist");
  const auto key = defaults.find("<key>veldway.relocateAttemptAt</key>");
  ASSERT_NE(key, std::string::npos) << defaults;
  const auto real = defaults.find("<real>", key);
  ASSERT_NE(real, std::string::npos) << defaults;
  const double attemptAt = std::stod(defaults.substr(real + 6));
  EXPECT_GE(attemptAt, startedAt - 1);
  EXPECT_LE(attemptAt, static_cast<double>(std::time(nullptr)) + 1);

  // The installed copy runs.
  const std::string installedApp = std::string(kInstalled) + "/Contents/MacOS/Veldway";
  EXPECT_TRUE(waitUntil(
      [&] {
        for (pid_t pid : processesFrom(kInstalled)) {
          std::error_code ec;
          if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == installedApp) return true;
        }
        return false;
      },
      30s))
      << "nothing runs from " << installedApp;
}

}  // namespace
}  // namespace vw::test
