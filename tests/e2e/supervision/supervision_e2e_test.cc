// The real bundle, the real helper and the real service-manager stand-in:
// launching the application brings a helper up in each kind of install.
// Each test runs in its own namespaces with a temporary HOME, so the ports,
// the service manager and every helper it started end with the test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/e2e.h"

namespace vw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    home_ = envOr("HOME", "");
    ASSERT_FALSE(home_.empty());
    ASSERT_NE(home_, "/root") << "must run isolated, with a temporary HOME";
  }

  // A copy of the built bundle at `folder`/Veldway.app.
  std::string installAt(const std::string& folder) {
    fs::create_directories(folder);
    const std::string bundle = folder + "/Veldway.app";
    fs::copy(
        envOr("VW_BUNDLE_DIR", ""), bundle,
        fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
    return bundle;
  }

  ChildGuard launch(const std::string& bundle) {
    return ChildGuard::start({bundle + "/Contents/MacOS/Veldway"}, {{"DISPLAY", display_.name()}}, appLog());
  }

  std::string appLog() const { return home_ + "/app.log"; }
  std::string defaultsText() const {
    return readFile(home_ + "/Library/Preferences/dev.quillfern.Veldway.plist");
  }

  // Waits until a helper answers and `accept` holds for its record.
  std::optional<nlohmann::json> waitForHelper(const std::function<bool(const nlohmann::json&)>& accept,
                                              std::chrono::milliseconds timeout) {
    std::optional<nlohmann::json> found;
    waitUntil(
        [&] {
          found = findHelper();
          return found && accept(*found);
        },
        timeout);
    return found && accept(*found) ? found : std::nullopt;
  }

  void expectAgentFromHomeApplications(const std::string& home);

  XvfbDisplay display_;
  std::string home_;
};

// Started from ~/Applications with HOME set to `home` (the real folder or a
// link to it), the helper ends up as the agent registered from that copy.
void SupervisionTest::expectAgentFromHomeApplications(const std::string& home) {
  const std::string bundle = installAt(home_ + "/Applications");
  ChildGuard app = ChildGuard::start({bundle + "/Contents/MacOS/Veldway"},
                                     {{"DISPLAY", display_.name()}, {"HOME", home}}, appLog());
  auto status = waitForHelper([](const nlohmann::json& s) { return s.value("launchAgent", false); }, 40s);
  ASSERT_TRUE(status) << readFile(appLog());
  EXPECT_EQ(status->value("helperVersion", ""), VW_VERSION);
  EXPECT_EQ(readFile(appLog()).find("helper runs for this session only"), std::string::npos)
      << readFile(appLog());
  EXPECT_NE(defaultsText().find("<key>veldway.agentBundlePath</key>"), std::string::npos) << defaultsText();
  EXPECT_NE(defaultsText().find("<string>" + bundle + "</string>"), std::string::npos) << defaultsText();
  // A copy that stays put is in the applications menu, with its icon.
  const std::string entry = readFile(home_ + "/.local/share/applications/dev.quillfern.Veldway.desktop");
  EXPECT_NE(entry.find("\nExec=" + bundle + "/Contents/MacOS/Veldway\n"), std::string::npos) << entry;
  EXPECT_TRUE(fs::exists(home_ + "/.local/share/icons/hicolor/scalable/apps/dev.quillfern.Veldway.svg"));
  // The agent keeps running after the application has gone.
  app.stop();
  EXPECT_TRUE(findHelper().has_value());
}

TEST_F(SupervisionTest, FromTheUsersApplicationsFolderTheHelperRunsAsTheAgent) {
  expectAgentFromHomeApplications(home_);
}

// The application's own path comes resolved from the kernel; a HOME that is a
// link to the real folder must still count ~/Applications as installed.
TEST_F(SupervisionTest, AHomeReachedThroughALinkStillRegistersTheAgent) {
  const std::string link = home_ + ".link";
  fs::create_directory_symlink(home_, link);
  expectAgentFromHomeApplications(link);
  std::error_code ec;
  fs::remove(link, ec);
}

TEST_F(SupervisionTest, FromOutsideApplicationsTheApplicationStartsASessionHelper) {
  const std::string bundle = installAt(home_ + "/Desktop");
  ChildGuard app = launch(bundle);
  // The agent wait (12 s), the quick re-probe, then the spawn.
  auto status = waitForHelper([](const nlohmann::json&) { return true; }, 40s);
  ASSERT_TRUE(status) << readFile(appLog());
  EXPECT_FALSE(status->value("launchAgent", true));
  const std::string log = readFile(appLog());
  EXPECT_NE(
      log.find("Veldway: running outside Applications (" + bundle + "); helper runs for this session only"),
      std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("Veldway: spawned bundled veldwayd pid=[0-9]+"))) << log;
  EXPECT_FALSE(fs::exists(home_ + "/.local/share/applications/dev.quillfern.Veldway.desktop"))
      << "a copy outside Applications has no place in the menu";
  EXPECT_TRUE(fs::exists(home_ + "/.veldway/helperd.log"));
  EXPECT_TRUE(waitUntil([&] { return fs::file_size(home_ + "/.veldway/helperd.log") > 0; }, 5s))
      << "the session helper's output should land in ~/.veldway/helperd.log";
}

TEST_F(SupervisionTest, WhenTheLoginItemCannotStartItsHelperThePerUserAgentTakesOver) {
  const std::string bundle = installAt(home_ + "/Applications");
  // The login item registers and reads as enabled, but its program is gone.
  const std::string agentPlist = bundle + "/Contents/Library/LaunchAgents/dev.quillfern.veldwayd.plist";
  std::string text = readFile(agentPlist);
  text = std::regex_replace(text, std::regex("Contents/Resources/bin/veldwayd"),
                            "Contents/Resources/bin/missing");
  std::ofstream(agentPlist, std::ios::trunc) << text;

  ChildGuard app = launch(bundle);
  auto status = waitForHelper([](const nlohmann::json& s) { return s.value("launchAgent", false); }, 60s);
  ASSERT_TRUE(status) << readFile(appLog());
  const std::string log = readFile(appLog());
  EXPECT_NE(log.find("Veldway: SMAppService agent enabled but not running; switching to the per-user agent"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Veldway: per-user helper agent loaded from " + bundle +
                     "/Contents/Resources/bin/veldwayd (bootstrap rc=0)"),
            std::string::npos)
      << log;
  EXPECT_TRUE(fs::exists(home_ + "/Library/LaunchAgents/dev.quillfern.veldwayd.user.plist"));
  EXPECT_NE(defaultsText().find("<string>user</string>"), std::string::npos) << defaultsText();
}

}  // namespace
}  // namespace vw::test
