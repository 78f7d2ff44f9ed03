// A person without root, from the download to every login after it: the
// real bundle, run under a uid of the test's own with its own home, in the
// isolated runner's namespaces. /Applications is a private tmpfs owned by
// root there (made for the test when missing, removed after), so the person
// cannot install into it; everything else they do lands in their home.
//
// Screenshots go to <build>/tests/e2e/login/screens/.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/e2e.h"

namespace vw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kPerson = 4242;
constexpr const char* kApplications = "/Applications";
constexpr const char* kQuarantine = "user.com.apple.quarantine";
constexpr const char* kRequirement =
    "anchor apple generic and identifier \"dev.quillfern.Veldway\" and certificate leaf[subject.OU] = "
    "\"7KQ4ZP2M9X\"";

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The uid and the executable of every process of `uid`.
std::vector<std::pair<pid_t, std::string>> processesOf(uid_t uid) {
  std::vector<std::pair<pid_t, std::string>> out;
  for (auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream status(readFile(entry.path() / "status"));
    bool mine = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) mine = std::stoul(line.substr(4)) == uid;
    }
    if (!mine) continue;
    std::error_code ec;
    out.emplace_back(static_cast<pid_t>(std::stoi(name)),
                     fs::read_symlink(entry.path() / "exe", ec).string());
  }
  return out;
}

class PersonE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !std::getenv("VW_ISOLATED")) GTEST_SKIP() << "needs root in an isolated run";
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    logs_ = envOr("HOME", "");
    ASSERT_NE(logs_, "/root") << "must run isolated, with a temporary HOME";
    built_ = envOr("VW_BUNDLE_DIR", "");
    ASSERT_TRUE(fs::exists(built_ + "/Contents/MacOS/Veldway")) << built_;
    screens_ = envOr("VW_BUILD_DIR", "build") + "/tests/e2e/login/screens";
    fs::create_directories(screens_);

    // The private /tmp is the isolated run's own.
    home_ = "/tmp/person";
    fs::create_directories(home_);
    std::error_code ec;
    createdApplications_ = fs::create_directory(kApplications, ec);
    ASSERT_EQ(::mount("tmpfs", kApplications, "tmpfs", 0, "mode=0755"), 0) << "cannot mount /Applications";
    mounted_ = true;
  }

  void TearDown() override {
    endEverythingOfThePerson();
    if (mounted_) ::umount2(kApplications, MNT_DETACH);
    std::error_code ec;
    if (createdApplications_) fs::remove(kApplications, ec);
    fs::remove_all(home_, ec);
  }

  std::string installed() const { return home_ + "/Applications/Veldway.app"; }
  std::string platformTool(const std::string& bundle, const std::string& name) const {
    return bundle + "/Contents/Resources/platform/bin/" + name;
  }

  // The status record of the first helper on a control port that runs as a
  // launchd agent, asked as the person (a helper answers only its own user).
  std::optional<nlohmann::json> findAgent() const {
    for (int port = 8770; port <= 8789; ++port) {
      auto j = nlohmann::json::parse(status(port), nullptr, false);
      if (j.is_object() && j.value("app", "") == "veldway" && j.value("launchAgent", false)) return j;
    }
    return std::nullopt;
  }
  bool anyHelperAnswers() const {
    for (int port = 8770; port <= 8789; ++port)
      if (!status(port).empty()) return true;
    return false;
  }
  std::string status(int port) const {
    return runAsPerson({"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", "1",
                        "http://127.0.0.1:" + std::to_string(port) + "/status"});
  }

  // The person's environment: their home and the test's display.
  std::map<std::string, std::string> personEnv() const {
    return {{"HOME", home_},
            {"XDG_CONFIG_HOME", home_ + "/.config"},
            {"XDG_DATA_HOME", home_ + "/.local/share"},
            {"XDG_CACHE_HOME", home_ + "/.cache"},
            {"DISPLAY", display_.name()}};
  }
  std::vector<std::string> asPerson(std::vector<std::string> argv) const {
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kPerson),
                                    "--regid=" + std::to_string(kPerson), "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  // Runs `argv` as the person in their environment, to its end; its output.
  std::string runAsPerson(const std::vector<std::string>& argv) const {
    std::string command = "env";
    for (const auto& [k, v] : personEnv()) command += " " + k + "=" + quoted(v);
    for (const auto& a : asPerson(argv)) command += " " + quoted(a);
    return runCommand(command + " 2>&1");
  }
  ChildGuard startAsPerson(const std::vector<std::string>& argv, const std::string& log) const {
    return ChildGuard::start(asPerson(argv), personEnv(), log);
  }
  void givePersonTheirHome() const {
    ASSERT_EQ(std::system(("chown -R " + std::to_string(kPerson) + ":" + std::to_string(kPerson) + " " +
                           quoted(home_))
                              .c_str()),
              0);
  }
  void placeBundle(const std::string& path) const {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy(built_, path, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  // As a logout does: nothing of the person's keeps running.
  void endEverythingOfThePerson() {
    if (processesOf(kPerson).empty()) return;
    std::system(("setpriv --reuid=" + std::to_string(kPerson) + " --regid=" + std::to_string(kPerson) +
                 " --clear-groups kill -KILL -1 2>/dev/null")
                    .c_str());
    EXPECT_TRUE(waitUntil([] { return processesOf(kPerson).empty(); }, 10s));
  }
  bool applicationRuns(const std::string& bundle) const {
    for (const auto& [pid, exe] : processesOf(kPerson))
      if (exe == bundle + "/Contents/MacOS/Veldway") return true;
    return false;
  }
  std::string validate(const std::string& entry) const {
    return runCommand("desktop-file-validate " + quoted(entry) + " 2>&1; echo \"exit=$?\"");
  }
  std::string autostartEntry() const {
    return home_ + "/.config/autostart/dev.quillfern.veldway-services.desktop";
  }
  // A window of the display whose title is exactly `title`, or "".
  std::string windowNamed(const std::string& title) const {
    std::string id = runCommand("DISPLAY=" + display_.name() + " xdotool search --onlyvisible --name " +
                                quoted("^" + title + "$") + " 2>/dev/null | head -n1");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  void screenshot(const std::string& name) const {
    EXPECT_TRUE(display_.screenshot(screens_ + "/" + name + ".png")) << name;
  }
  // Waits until the screen has settled on more than a blank window (the web
  // view paints its page a moment after the window maps), then keeps it.
  void screenshotOncePainted(const std::string& name) const {
    const std::string current = logs_ + "/current.png";
    std::string previous;
    const bool settled = waitUntil(
        [&] {
          if (!display_.screenshot(current)) return false;
          std::string now = readFile(current);
          // A blank window compresses to almost nothing.
          const bool same = now.size() > 8000 && now == previous;
          previous = std::move(now);
          return same;
        },
        30s);
    EXPECT_TRUE(settled) << name << ": the screen never showed a painted page";
    screenshot(name);
  }

  // The person opens the copy they downloaded; it installs itself and
  // relaunches from their Applications folder, which registers the helper.
  void firstRunFromDownloads() {
    const std::string downloaded = home_ + "/Downloads/Veldway.app";
    placeBundle(downloaded);
    const std::string mark = "0083;65f0c1a2;Firefox;";
    ASSERT_EQ(::setxattr(downloaded.c_str(), kQuarantine, mark.data(), mark.size(), 0), 0);
    givePersonTheirHome();

    const std::string log = logs_ + "/first-run.log";
    ChildGuard first = startAsPerson({downloaded + "/Contents/MacOS/Veldway"}, log);
    const auto status = first.waitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "the downloaded copy did not quit\n" << readFile(log);
    EXPECT_EQ(*status, 0);
    const std::string text = readFile(log);
    EXPECT_NE(text.find("Veldway: relocated " + downloaded + " -> " + installed() + "; relaunching"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Veldway: relocation failed"), std::string::npos) << text;

    // Installed whole in their own folder, no longer marked, and nothing
    // went near the shared folder.
    EXPECT_EQ(std::system(("'" + platformTool(built_, "codesign") + "' --verify --deep --strict '-R=" +
                           kRequirement + "' " + quoted(installed()) + " >/dev/null 2>&1")
                              .c_str()),
              0);
    EXPECT_LT(::getxattr(installed().c_str(), kQuarantine, nullptr, 0), 0);
    EXPECT_TRUE(fs::is_empty(kApplications));
    EXPECT_EQ(fs::status(home_ + "/Applications").permissions() & fs::perms::owner_write,
              fs::perms::owner_write);

    // The relaunched copy runs and registers its helper, which answers as
    // the login-item agent.
    ASSERT_TRUE(waitUntil([&] { return applicationRuns(installed()); }, 30s))
        << "nothing runs from " << installed();
    ASSERT_TRUE(waitUntil([&] { return findAgent().has_value(); }, 60s))
        << "no helper answers as the agent\n"
        << runAsPerson({platformTool(installed(), "vw-loginitems"), "list"});
    EXPECT_NE(
        runAsPerson({platformTool(installed(), "vw-loginitems"), "list"}).find("enabled\t" + installed()),
        std::string::npos);
  }

  XvfbDisplay display_;
  std::string logs_;
  std::string built_;
  std::string screens_;
  std::string home_;
  bool createdApplications_ = false;
  bool mounted_ = false;
};

TEST_F(PersonE2ETest, AFirstRunFromDownloadsInstallsIntoTheirApplicationsFolderWithoutAnAlert) {
  firstRunFromDownloads();
  if (HasFatalFailure()) return;

  // The relaunched copy shows its wizard. (An alert would only come with a
  // failed relocation, which the first run's log rules out.)
  ASSERT_TRUE(waitUntil([&] { return !windowNamed("Veldway").empty(); }, 30s));
  screenshotOncePainted("first-run");

  // The installed copy is in the applications menu, and its helper starts
  // at login; both entries are valid.
  const std::string menuEntry = home_ + "/.local/share/applications/dev.quillfern.Veldway.desktop";
  EXPECT_NE(readFile(menuEntry).find("Exec=" + installed() + "/Contents/MacOS/Veldway\n"), std::string::npos)
      << readFile(menuEntry);
  EXPECT_EQ(validate(menuEntry), "exit=0\n");
  EXPECT_NE(readFile(autostartEntry()).find("Exec=" + platformTool(installed(), "vw-launchd") + " --login\n"),
            std::string::npos)
      << readFile(autostartEntry());
  EXPECT_EQ(validate(autostartEntry()), "exit=0\n");
}

// Logging out ends every process of the person; logging in runs the
// autostart entry's command, as the desktop's session manager does. The
// helper is back as the agent, with no application running.
TEST_F(PersonE2ETest, AfterALoginTheHelperAnswersAgainWithoutTheApplication) {
  firstRunFromDownloads();
  if (HasFatalFailure()) return;

  endEverythingOfThePerson();
  ASSERT_FALSE(anyHelperAnswers());

  const std::string entry = readFile(autostartEntry());
  const auto at = entry.find("\nExec=");
  ASSERT_NE(at, std::string::npos) << entry;
  std::istringstream exec(entry.substr(at + 6, entry.find('\n', at + 1) - at - 6));
  std::vector<std::string> argv;
  for (std::string word; exec >> word;) argv.push_back(word);
  runAsPerson(argv);

  std::optional<nlohmann::json> agent;
  ASSERT_TRUE(waitUntil(
      [&] {
        agent = findAgent();
        return agent.has_value();
      },
      30s))
      << "no helper answers after the login";
  EXPECT_FALSE(applicationRuns(installed())) << "the application was started too";
  // It is the installed copy's helper, run by the service manager.
  const pid_t helper = agent->value("pid", 0);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(helper) + "/exe", ec).string(),
            installed() + "/Contents/Resources/bin/veldwayd");
}

// With registrations waiting for approval, the installed copy opens Login
// Items; the person turns Veldway on there, and its helper starts.
TEST_F(PersonE2ETest, ARegistrationThatNeedsApprovalIsApprovedInLoginItems) {
  placeBundle(installed());
  givePersonTheirHome();
  const std::string loginItems = platformTool(installed(), "vw-loginitems");
  runAsPerson({loginItems, "require-approval", "on"});

  const std::string log = logs_ + "/app.log";
  ChildGuard app = startAsPerson({installed() + "/Contents/MacOS/Veldway"}, log);
  std::string window;
  ASSERT_TRUE(waitUntil(
      [&] {
        window = windowNamed("Login Items");
        return !window.empty();
      },
      60s))
      << "Login Items did not open\n"
      << readFile(log);
  EXPECT_NE(readFile(log).find("Veldway: helper agent registered (status=2)"), std::string::npos)
      << readFile(log);
  EXPECT_NE(runAsPerson({loginItems, "list"}).find("requires approval"), std::string::npos);
  EXPECT_FALSE(findAgent().has_value()) << "the agent runs before it was approved";
  screenshot("login-items-off");

  // The switch has the keyboard: the person turns it on. On a loaded
  // machine, with no window manager, a key can land before the window has
  // the focus (or while its rows are rebuilt for a registration that just
  // changed) and be lost; the person would press again, and so does the
  // test, only while the item still waits for approval.
  const auto approved = [&] {
    return runAsPerson({loginItems, "list"}).find("enabled\t" + installed()) != std::string::npos;
  };
  for (int attempt = 0; attempt < 4 && !approved(); ++attempt) {
    runCommand("DISPLAY=" + display_.name() + " xdotool windowfocus --sync " + window + " key space");
    if (waitUntil(approved, 10s)) break;
  }
  ASSERT_TRUE(waitUntil([&] { return findAgent().has_value(); }, 60s))
      << "no agent after approving\n"
      << runAsPerson({loginItems, "list"}) << readFile(log);
  EXPECT_NE(runAsPerson({loginItems, "list"}).find("enabled\t" + installed()), std::string::npos);
  // The window has shown the new state since the approval came back, well
  // before the helper it started could answer.
  screenshot("login-items-on");
}

}  // namespace
}  // namespace vw::test
