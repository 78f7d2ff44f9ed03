// The real bundle installs itself: started from a Downloads folder with the
// quarantine mark, it copies itself into /Applications, checks and unmarks
// the copy, and relaunches from there. And it updates itself: an update found
// in its feed stops the helper and the browser, replaces the bundle, and the
// relaunched copy brings both back.
//
// Runs as root in the isolated runner's namespaces. /Applications is a
// private tmpfs for the test (the folder is made for it when missing and
// removed after), so nothing outside the test sees the install.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/e2e.h"
#include "support/https_server.h"
#include "support/x11/x11_window.h"

namespace vw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kApplications = "/Applications";
constexpr const char* kInstalled = "/Applications/Veldway.app";
constexpr const char* kVolumes = "/Volumes";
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

// The first control port whose /status is the helper's record.
std::optional<nlohmann::json> findHelper() {
  for (int port = 8770; port <= 8789; ++port) {
    auto body = runCommand("curl -s --noproxy '*' --max-time 1 http://127.0.0.1:" + std::to_string(port) +
                           "/status 2>/dev/null");
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object() && j.value("app", "") == "veldway") return j;
  }
  return std::nullopt;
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

    mountScratch(kApplications);
    mountScratch(kVolumes);
  }

  void TearDown() override {
    // Everything started from the test's folders, including programs of a
    // bundle that an update has since replaced.
    stopProcessesFrom(kApplications);
    stopProcessesFrom(kVolumes);
    stopProcessesFrom(downloaded());
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      ::umount2(it->first.c_str(), MNT_DETACH);
      std::error_code ec;
      if (it->second) fs::remove(it->first, ec);
    }
  }

  // A private tmpfs at `dir`, made for the test when missing.
  void mountScratch(const std::string& dir) {
    std::error_code ec;
    const bool created = fs::create_directory(dir, ec);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), 0) << "cannot mount " << dir;
    mounts_.emplace_back(dir, created);
  }

  std::string downloaded() const { return home_ + "/Downloads/Veldway.app"; }
  // Starts the copy in ~/Downloads, which installs itself, relaunches the
  // installed copy and quits; `log` is the application's log by then.
  void startDownloadedCopyUntilItRelocates(std::string& log) {
    ChildGuard first = ChildGuard::start({downloaded() + "/Contents/MacOS/Veldway"},
                                         {{"DISPLAY", display_.name()}}, appLog());
    const auto status = first.waitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "the downloaded copy did not quit\n" << readFile(appLog());
    EXPECT_EQ(*status, 0);
    log = readFile(appLog());
    EXPECT_NE(log.find("Veldway: relocated " + downloaded() + " -> /Applications/Veldway.app; relaunching"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Veldway: relocation failed"), std::string::npos) << log;
  }
  std::string appLog() const { return home_ + "/app.log"; }
  std::string codesign() const { return built_ + "/Contents/Resources/platform/bin/codesign"; }
  bool verifies(const std::string& bundle) const {
    return std::system(("'" + codesign() + "' --verify --deep --strict '-R=" + kRequirement + "' '" + bundle +
                        "' >/dev/null 2>&1")
                           .c_str()) == 0;
  }
  std::string defaultsText() const {
    return readFile(home_ + "/Library/Preferences/dev.quillfern.Veldway.plist");
  }

  // A copy of the built bundle at `path` whose Info.plist has `version` (as
  // its version and build) and names the update feed at `feedUrl`, signed
  // again with the build's development key.
  void makeVersion(const std::string& path, const std::string& version, const std::string& feedUrl) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy(built_, path, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::string info = readFile(path + "/Contents/Info.plist");
    for (const std::string key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
      const auto at = info.find("<string>", info.find("<key>" + key + "</key>"));
      info.replace(at, info.find("</string>", at) + 9 - at, "<string>" + version + "</string>");
    }
    info.insert(info.rfind("</dict>"), "\t<key>SUFeedURL</key>\n\t<string>" + feedUrl + "</string>\n");
    std::ofstream(path + "/Contents/Info.plist", std::ios::trunc) << info;
    ASSERT_EQ(std::system(("'" + codesign() + "' --sign --key '" VW_SIGNING_DIR "/team.key' --certificate '" +
                           VW_SIGNING_DIR "/team.pem' --identifier dev.quillfern.Veldway '" + path +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);
  }

  // The feed entry offering `bundle` (relative to the feed) as `version`,
  // with its signature made by the build's development update key.
  std::string feedEntry(const std::string& feed, const std::string& version, const std::string& bundle) {
    std::string signature =
        runCommand("'" VW_SIGNTOOL "' sign-update --key '" VW_SIGNING_DIR "/update.key' '" +
                   fs::path(feed).parent_path().string() + "/" + bundle + "'");
    while (!signature.empty() && signature.back() == '\n') signature.pop_back();
    return nlohmann::json{{"version", version}, {"bundle", bundle}, {"edSignature", signature}}.dump();
  }

  XvfbDisplay display_;
  std::string home_;
  std::string built_;
  std::vector<std::pair<std::string, bool>> mounts_;  // folder, made by the test
};

TEST_F(RelocateE2ETest, ADownloadedCopyInstallsItselfAndRelaunchesFromApplications) {
  fs::create_directories(home_ + "/Downloads");
  fs::copy(built_, downloaded(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string mark = "0083;65f0c1a2;Safari;";
  ASSERT_EQ(::setxattr(downloaded().c_str(), kQuarantine, mark.data(), mark.size(), 0), 0);
  const double startedAt = static_cast<double>(std::time(nullptr));

  std::string log;
  ASSERT_NO_FATAL_FAILURE(startDownloadedCopyUntilItRelocates(log));
  EXPECT_NE(log.find("Veldway: not registering the helper agent from " + downloaded() + "; relocating first"),
            std::string::npos)
      << log;

  // Installed, whole, and no longer marked as downloaded.
  EXPECT_TRUE(verifies(kInstalled)) << log;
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
      << "nothing runs from " << installedApp << "\n"
      << log;
}

// A copy on a writable volume removes itself after installing, together with
// the tools it ships; the checks after that and the relaunch still work.
TEST_F(RelocateE2ETest, ACopyOnAVolumeInstallsItselfRemovesItselfAndRelaunches) {
  const std::string onVolume = std::string(kVolumes) + "/Veldway/Veldway.app";
  fs::create_directories(fs::path(onVolume).parent_path());
  fs::copy(built_, onVolume, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  ChildGuard first =
      ChildGuard::start({onVolume + "/Contents/MacOS/Veldway"}, {{"DISPLAY", display_.name()}}, appLog());
  const auto status = first.waitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "the copy on the volume did not quit\n" << readFile(appLog());
  EXPECT_EQ(*status, 0);
  const std::string log = readFile(appLog());
  EXPECT_NE(log.find("Veldway: relocated " + onVolume + " -> /Applications/Veldway.app; relaunching"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Veldway: relocation failed"), std::string::npos) << log;

  EXPECT_TRUE(verifies(kInstalled)) << log;
  EXPECT_FALSE(fs::exists(onVolume)) << "the copy on the volume stays";
  EXPECT_TRUE(waitUntil([&] { return !processesFrom(kInstalled).empty(); }, 30s))
      << "nothing runs from " << kInstalled << "\n"
      << log;
  // The private copy of the tools is gone with the first process.
  bool leftover = false;
  for (auto& e : fs::directory_iterator("/tmp"))
    if (e.path().filename().string().rfind("veldway-tools-", 0) == 0) leftover = true;
  EXPECT_FALSE(leftover);
}

// An update as a person meets it: a first run leaves the helper running as
// the login-item agent; the person's browser runs; a later start finds 1.0.1
// in the feed, stops the helper and the browser, installs and relaunches.
class UpdateE2ETest : public RelocateE2ETest {
 protected:
  void SetUp() override {
    RelocateE2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    makeVersions();
  }
  // The installed 1.0.0 and what its feed offers.
  virtual void makeVersions() {
    makeVersion(kInstalled, "1.0.0", "file://" + feed_);
    makeVersion(update_, "1.0.1", "file://" + feed_);
  }
  void TearDown() override {
    // A browser the test or a relaunched copy started.
    stopProcessesFrom("/usr/lib/chromium");
    RelocateE2ETest::TearDown();
  }

  // The person's browser, as their desktop records it: an entry that starts
  // `exec`, their default for web pages.
  void recordBrowser(const std::string& exec) {
    fs::create_directories(home_ + "/.local/share/applications");
    std::ofstream(home_ + "/.local/share/applications/chromium.desktop")
        << "[Desktop Entry]\nType=Application\nName=Chromium\nExec=" << exec << " %U\n";
    fs::create_directories(home_ + "/.config");
    std::ofstream(home_ + "/.config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=chromium.desktop\n";
  }

  // A first run, with nothing on offer: the helper runs as the login-item
  // agent. Its pid.
  int firstRun() {
    ChildGuard app = ChildGuard::start({std::string(kInstalled) + "/Contents/MacOS/Veldway"},
                                       {{"DISPLAY", display_.name()}}, home_ + "/first.log");
    EXPECT_TRUE(waitUntil(
        [&] {
          auto s = findHelper();
          return s && s->value("launchAgent", false);
        },
        60s))
        << readFile(home_ + "/first.log");
    const auto before = findHelper();
    if (!before) return 0;
    EXPECT_EQ(before->value("helperVersion", ""), "1.0.0");
    return before->value("pid", 0);
  }

  // The person's browser as the windowless stand-in, which logs each start
  // and polite quit.
  static constexpr const char* kStandInBrowser = "/Applications/Safari.app/Contents/MacOS/Safari";
  std::string standInBrowserLog() const { return home_ + "/.veldway-platform/safari/browser.log"; }
  void chooseStandInBrowser() {
    fs::copy(built_ + "/Contents/Resources/platform/Safari.app", "/Applications/Safari.app",
             fs::copy_options::recursive);
    recordBrowser(kStandInBrowser);
  }
  // Whether `browser` logged its start.
  bool standInStarted(const ChildGuard& browser) {
    return waitUntil(
        [&] {
          return readFile(standInBrowserLog()).find("start " + std::to_string(browser.pid())) !=
                 std::string::npos;
        },
        10s);
  }
  // Whether a second stand-in browser started (the relaunched copy's).
  bool standInStartedAgain() {
    return waitUntil(
        [&] {
          return std::regex_search(readFile(standInBrowserLog()),
                                   std::regex("start [0-9]+\n(?:.*\n)*start [0-9]+"));
        },
        30s);
  }

  // The feed offers 1.0.1; the installed copy, started, takes it and quits.
  void offerAndInstall() {
    std::ofstream(feed_) << feedEntry(feed_, "1.0.1", "1.0.1/Veldway.app");
    ChildGuard app = ChildGuard::start({std::string(kInstalled) + "/Contents/MacOS/Veldway"},
                                       {{"DISPLAY", display_.name()}}, appLog());
    const auto status = app.waitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "the updating copy did not quit\n" << readFile(appLog());
    EXPECT_EQ(*status, 0);
    EXPECT_NE(readFile(appLog()).find("Updater: installing 1.0.1 from " + update_), std::string::npos)
        << readFile(appLog());
  }

  // The installed bundle is the update, whole, and the relaunched copy
  // registers the helper again (told apart from the old one by its process,
  // as the helper reports the version it was built with); the flag that
  // reopened the browser is cleared.
  void expectUpdatedAndRelaunched(int oldHelper) {
    EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(oldHelper)); }, 10s));
    EXPECT_TRUE(verifies(kInstalled));
    EXPECT_NE(readFile(std::string(kInstalled) + "/Contents/Info.plist").find("<string>1.0.1</string>"),
              std::string::npos);
    EXPECT_TRUE(waitUntil(
        [&] {
          auto s = findHelper();
          return s && s->value("launchAgent", false) && s->value("pid", 0) != oldHelper;
        },
        60s))
        << "no new helper answers as the agent; last answer: "
        << (findHelper() ? findHelper()->dump() : std::string("none"));
    EXPECT_FALSE(processesFrom(kInstalled).empty()) << "nothing runs from the updated bundle";
  }
  void expectReopenFlagCleared() {
    const std::string flag = defaultsText();
    const std::string keyTag = "<key>veldway.reopenSafariAfterUpdate</key>";
    const auto key = flag.find(keyTag);
    ASSERT_NE(key, std::string::npos) << flag;
    EXPECT_EQ(flag.compare(flag.find('<', key + keyTag.size()), 8, "<false/>"), 0) << flag;
  }

  const std::string feed_ = home() + "/updates/feed.json";
  const std::string update_ = home() + "/updates/1.0.1/Veldway.app";

 private:
  static std::string home() { return envOr("HOME", ""); }
};

TEST_F(UpdateE2ETest, AnUpdateStopsTheHelperAndTheBrowserInstallsAndBringsBothBack) {
  chooseStandInBrowser();
  const std::string browserLog = standInBrowserLog();
  const int oldHelper = firstRun();
  ASSERT_GT(oldHelper, 1);

  ChildGuard browser = ChildGuard::start({kStandInBrowser});
  ASSERT_TRUE(standInStarted(browser));

  offerAndInstall();
  // The browser was asked to quit, and did.
  EXPECT_TRUE(browser.waitForExit(10s).has_value());
  EXPECT_NE(readFile(browserLog).find("quit " + std::to_string(browser.pid())), std::string::npos)
      << readFile(browserLog);

  expectUpdatedAndRelaunched(oldHelper);
  // A second browser process, started by the relaunched copy.
  EXPECT_TRUE(standInStartedAgain()) << readFile(browserLog);
  expectReopenFlagCleared();
}

// Chromium's main processes (its helpers share the program but carry a
// --type= argument; its crash handler is a program of its own).
std::vector<pid_t> chromiumMains() {
  std::vector<pid_t> out;
  for (pid_t pid : processesFrom("/usr/lib/chromium")) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() != "chromium") continue;
    const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find("--type=") == std::string::npos) out.push_back(pid);
  }
  return out;
}

TEST_F(UpdateE2ETest, AnUpdateQuitsChromiumPolitelyAndTheRelaunchedCopyReopensIt) {
  if (!fs::exists("/usr/lib/chromium/chromium")) GTEST_SKIP() << "needs Chromium";
  // The person's Chromium, on the test's display, with a profile in the
  // test's home (root in the test's namespaces: no sandbox).
  const std::string chromium = home_ + "/bin/chromium";
  fs::create_directories(home_ + "/bin");
  std::ofstream(chromium) << "#!/bin/sh\nexec /usr/lib/chromium/chromium --no-sandbox --disable-gpu "
                             "--no-first-run --no-default-browser-check --disable-sync "
                             "--disable-background-networking --disable-component-update "
                             "--password-store=basic \"$@\"\n";
  fs::permissions(chromium, fs::perms::owner_all);
  recordBrowser(chromium);
  const int oldHelper = firstRun();
  ASSERT_GT(oldHelper, 1);

  ChildGuard browser = ChildGuard::start({chromium}, {{"DISPLAY", display_.name()}}, home_ + "/chromium.log");
  ASSERT_TRUE(waitUntil([&] { return chromiumMains().size() == 1; }, 30s))
      << readFile(home_ + "/chromium.log");
  const pid_t first = chromiumMains().front();
  // Chromium writes its profile's state a moment after its window is up.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(home_ + "/.config/chromium/Default/Preferences"); }, 30s));

  offerAndInstall();
  // Quit cleanly: Chromium records a normal end (or the end of the session,
  // as for a log-out), not a crash whose pages it would offer to restore.
  EXPECT_TRUE(browser.waitForExit(15s).has_value());
  const std::string preferences = readFile(home_ + "/.config/chromium/Default/Preferences");
  std::smatch exitType;
  ASSERT_TRUE(std::regex_search(preferences, exitType, std::regex(R"re("exit_type":"([A-Za-z]+)")re")))
      << preferences;
  EXPECT_TRUE(exitType[1] == "Normal" || exitType[1] == "SessionEnded") << exitType[1] << "\n"
                                                                        << readFile(appLog());

  expectUpdatedAndRelaunched(oldHelper);
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto mains = chromiumMains();
        return mains.size() == 1 && mains.front() != first;
      },
      30s))
      << "the relaunched copy did not reopen Chromium\n"
      << readFile(appLog());
  expectReopenFlagCleared();
}

// The same update as a person meets it on the web: the appcast and the
// release archive (packed and signed as a release is) come from an HTTPS
// server with a CA of the test's own, and the person answers the offer
// window with the keyboard.
class HttpsUpdateE2ETest : public UpdateE2ETest {
 protected:
  void makeVersions() override {
    server_ = std::make_unique<HttpsServer>();
    const std::string feedUrl = server_->url("appcast.xml");
    makeVersion(kInstalled, "1.0.0", feedUrl);
    const std::string release = home_ + "/release/Veldway.app";
    makeVersion(release, "1.1.0", feedUrl);
    // The archive is published where its download is slowed down, so that
    // the progress window stays up long enough to be seen.
    const std::string item =
        runCommand("SOURCE_DATE_EPOCH=1765584000 '" + envOr("VW_SOURCE_DIR", "") +
                   "/scripts/pack-release.sh' '" + release + "' '" + server_->www() +
                   "' '" VW_SIGNING_DIR "/update.key' '" + server_->url("slow") + "' 2>/dev/null");
    fs::remove_all(fs::path(release).parent_path());
    std::smatch length;
    ASSERT_TRUE(std::regex_search(item, length, std::regex("length=\"([0-9]+)\""))) << item;
    archiveLength_ = std::stoull(length[1]);
    std::ofstream(server_->www() + "/appcast.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<rss version=\"2.0\" xmlns:vw=\"https://veldway.quillfern.dev/xml-namespaces/update\">\n"
           "<channel><title>Veldway</title>\n"
        << item << "</channel></rss>\n";
    screens_ = envOr("VW_BUILD_DIR", "build") + "/tests/e2e/relocate/screens";
    fs::create_directories(screens_);
  }

  // The visible window titled `title` (X id), or "".
  std::string windowNamed(const std::string& title) const {
    std::string id = runCommand("DISPLAY=" + display_.name() + " xdotool search --onlyvisible --name '^" +
                                title + "$' 2>/dev/null | head -n1");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  // Keeps the window `id` as screens/NAME.png.
  void screenshot(const std::string& id, const std::string& name) const {
    const std::string path = screens_ + "/" + name + ".png";
    fs::remove(path);
    runCommand("DISPLAY=" + display_.name() + " import -window " + id + " '" + path + "' 2>&1");
    EXPECT_TRUE(fs::exists(path)) << path;
  }

  // The processes running the installed bundle's program file itself (not a
  // file it replaced).
  std::vector<pid_t> runningInstalledProgram() const {
    const std::string program = std::string(kInstalled) + "/Contents/MacOS/Veldway";
    std::vector<pid_t> out;
    struct stat installed {};
    if (::stat(program.c_str(), &installed) != 0) return out;
    for (pid_t pid : processesFrom(kInstalled)) {
      struct stat running {};
      if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 &&
          running.st_dev == installed.st_dev && running.st_ino == installed.st_ino)
        out.push_back(pid);
    }
    return out;
  }

  // "Check for Updates…" from the desktop entry's action, in the installed
  // copy, which trusts the server's CA.
  ChildGuard checkForUpdates() {
    return ChildGuard::start({std::string(kInstalled) + "/Contents/MacOS/Veldway", "--check-for-updates"},
                             {{"DISPLAY", display_.name()}, {"VW_UPDATE_CA_FILE", server_->caFile()}},
                             appLog());
  }
  // The person answers the offer with Install Update (its focused, default
  // button); the download is under way, its progress shown, a third of the
  // archive in (next to the installed bundle, where the download goes).
  void answerInstall() {
    ASSERT_TRUE(waitUntil([&] { return !windowNamed("Software Update").empty(); }, 90s))
        << "no offer\n"
        << readFile(appLog()) << server_->accessLog();
    const std::string offer = windowNamed("Software Update");
    screenshot(offer, "https-update-offer");
    runCommand("DISPLAY=" + display_.name() + " xdotool windowfocus --sync " + offer + " key Return 2>&1");
    ASSERT_TRUE(waitUntil([&] { return !windowNamed("Updating Veldway").empty(); }, 30s))
        << "no progress\n"
        << readFile(appLog());
    ASSERT_TRUE(waitUntil(
        [&] {
          std::error_code ec;
          return fs::file_size(kDownload, ec) >= archiveLength_ / 3 && !ec;
        },
        30s));
  }

  static constexpr const char* kDownload = "/Applications/Veldway.vw-update.tar.xz";
  std::unique_ptr<HttpsServer> server_;
  std::string screens_;
  uintmax_t archiveLength_ = 0;
};

TEST_F(HttpsUpdateE2ETest, TheOfferIsAnsweredInstallAndTheNewVersionRuns) {
  chooseStandInBrowser();
  const std::string browserLog = standInBrowserLog();
  const int oldHelper = firstRun();
  ASSERT_GT(oldHelper, 1);
  ChildGuard browser = ChildGuard::start({kStandInBrowser});
  ASSERT_TRUE(standInStarted(browser));

  ChildGuard app = checkForUpdates();
  answerInstall();
  if (HasFatalFailure()) return;
  screenshot(windowNamed("Updating Veldway"), "https-update-progress");

  const auto status = app.waitForExit(120s);
  ASSERT_TRUE(status.has_value()) << "the updating copy did not quit\n" << readFile(appLog());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(readFile(appLog()).find("Updater: installing 1.1.0 from " + server_->url("slow/")),
            std::string::npos)
      << readFile(appLog());
  EXPECT_NE(server_->accessLog().find("/slow/Veldway-1.1.0-linux-"), std::string::npos)
      << server_->accessLog();

  // The hook stopped the browser (politely) and the helper.
  EXPECT_TRUE(browser.waitForExit(10s).has_value());
  EXPECT_NE(readFile(browserLog).find("quit " + std::to_string(browser.pid())), std::string::npos)
      << readFile(browserLog);
  EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(oldHelper)); }, 10s));

  // 1.1.0 is installed, whole, and runs: the relaunched program is the
  // installed bundle's file, and the helper is back as the agent.
  EXPECT_TRUE(verifies(kInstalled));
  const std::string info = readFile(std::string(kInstalled) + "/Contents/Info.plist");
  EXPECT_NE(info.find("<key>CFBundleShortVersionString</key>\n\t<string>1.1.0</string>"), std::string::npos)
      << info;
  EXPECT_TRUE(waitUntil([&] { return !runningInstalledProgram().empty(); }, 30s))
      << "nothing runs the installed 1.1.0\n"
      << readFile(appLog());
  EXPECT_TRUE(waitUntil(
      [&] {
        auto s = findHelper();
        return s && s->value("launchAgent", false) && s->value("pid", 0) != oldHelper;
      },
      60s))
      << readFile(appLog());
  // The relaunched copy brought the browser back.
  EXPECT_TRUE(standInStartedAgain()) << readFile(browserLog);
  expectReopenFlagCleared();
}

// Quitting while the update downloads abandons it: nothing is left beside
// the installed copy, which stays as it was.
TEST_F(HttpsUpdateE2ETest, QuittingDuringTheDownloadLeavesNothingBehind) {
  ChildGuard app = checkForUpdates();
  answerInstall();
  if (HasFatalFailure()) return;
  const auto main = findWindowByTitle(display_.name(), "Veldway");
  ASSERT_TRUE(main);
  ASSERT_TRUE(closeWindow(display_.name(), main->id));
  const auto status = app.waitForExit(30s);
  ASSERT_TRUE(status.has_value()) << "closing the window did not quit\n" << readFile(appLog());
  EXPECT_EQ(*status, 0);

  std::vector<std::string> entries;
  for (auto& e : fs::directory_iterator(kApplications)) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"Veldway.app"});
  EXPECT_TRUE(verifies(kInstalled));
  EXPECT_NE(readFile(std::string(kInstalled) + "/Contents/Info.plist")
                .find("<key>CFBundleShortVersionString</key>\n\t<string>1.0.0</string>"),
            std::string::npos);
}

// The release archive as a person gets it: downloaded, unpacked in
// ~/Downloads and started from there, it installs itself. A release names
// its appcast, so the updater asks about automatic checks on the second
// launch: the start from Downloads, which only installs, is not one.
TEST_F(RelocateE2ETest, TheReleaseArchiveUnpackedInDownloadsInstallsItself) {
  const std::string release = home_ + "/release/Veldway.app";
  makeVersion(release, "1.0.0", "https://localhost:8443/appcast.xml");
  const std::string out = home_ + "/release/out";
  const std::string item = runCommand("SOURCE_DATE_EPOCH=1765584000 '" + envOr("VW_SOURCE_DIR", "") +
                                      "/scripts/pack-release.sh' '" + release + "' '" + out +
                                      "' '" VW_SIGNING_DIR "/update.key' 2>/dev/null");
  ASSERT_NE(item.find("<enclosure"), std::string::npos) << item;
  std::string archive;
  for (auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".xz") archive = e.path();
  ASSERT_FALSE(archive.empty());
  fs::create_directories(home_ + "/Downloads");
  ASSERT_EQ(std::system(("tar -xJf '" + archive + "' -C '" + home_ + "/Downloads'").c_str()), 0);
  fs::remove_all(home_ + "/release");
  ASSERT_TRUE(fs::exists(downloaded() + "/Contents/MacOS/Veldway"));

  std::string log;
  ASSERT_NO_FATAL_FAILURE(startDownloadedCopyUntilItRelocates(log));
  EXPECT_TRUE(verifies(kInstalled)) << log;

  // The installed copy runs, its helper answers as the agent, and the
  // wizard's window shows, without the question (drawn, if at all, before
  // the wizard's window).
  const auto visible = [&](const std::string& title) {
    return !runCommand("DISPLAY=" + display_.name() + " xdotool search --onlyvisible --name '^" + title +
                       "$'")
                .empty();
  };
  constexpr const char* kQuestion = "Check for Updates Automatically\\?";  // a regular expression
  EXPECT_TRUE(waitUntil(
      [&] {
        auto s = findHelper();
        return s && s->value("launchAgent", false);
      },
      60s))
      << readFile(appLog());
  EXPECT_TRUE(waitUntil([&] { return visible("Veldway"); }, 30s)) << readFile(appLog());
  EXPECT_FALSE(visible(kQuestion)) << "asked on the first launch of the installed copy";

  // Its next launch asks.
  stopProcessesFrom(kInstalled);
  ChildGuard second = ChildGuard::start({std::string(kInstalled) + "/Contents/MacOS/Veldway"},
                                        {{"DISPLAY", display_.name()}}, appLog());
  EXPECT_TRUE(waitUntil([&] { return visible(kQuestion); }, 60s)) << readFile(appLog());
}

}  // namespace
}  // namespace vw::test
