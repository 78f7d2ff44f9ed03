// A provider's password given through the control interface goes to the
// desktop's keyring (a real gnome-keyring-daemon on a session bus of the
// test's own) and not into providers.json; the helper finds it there again
// after a restart. Without a keyring it stays in the private file, and the
// providers list says so.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "echo_origin.h"
#include "http_exchange.h"
#include "support/e2e.h"
#include "upstream_peer.h"
#include "veldwayd_process.h"

namespace vw::helperd::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kTinyproxyPort = 18080;

// A session's Secret Service: gnome-keyring-daemon (its secrets component
// only) on a session bus of its own (dbus-run-session), its login keyring
// made and unlocked with a password on its standard input. Stopped, with its
// bus, when destroyed.
class Keyring {
 public:
  explicit Keyring(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    const std::string script = "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > " + path("address.tmp") +
                               " && mv " + path("address.tmp") + " " + path("address") + " && echo $$ > " +
                               path("pid") +
                               " && printf %s keyring-password | exec gnome-keyring-daemon --foreground "
                               "--unlock --components=secrets";
    child_ = vw::test::ChildGuard::start({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script},
                                         {{"XDG_RUNTIME_DIR", path("runtime")},
                                          {"XDG_DATA_HOME", path("data")},
                                          {"XDG_CONFIG_HOME", path("config")}},
                                         path("log"));
  }
  ~Keyring() {
    // The keyring first: dbus-run-session then ends its bus and exits.
    const std::string pid = readFileText(dir_ / "pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
    if (!child_.waitForExit(5000ms)) child_.stop();
  }
  // Waits until the keyring answers on its bus.
  bool ready() {
    return vw::test::waitUntil(
               [&] {
                 if (!child_.running() || !fs::exists(dir_ / "address")) return !child_.running();
                 run("printf probe | secret-tool store --label=probe veldway-test probe");
                 return run("secret-tool lookup veldway-test probe") == "probe";
               },
               60s) &&
           child_.running();
  }
  std::string address() const { return readFileText(dir_ / "address"); }
  // The password the keyring holds for the provider, as another client sees it.
  std::string passwordOf(const std::string& id) { return run("secret-tool lookup provider " + id); }
  std::string log() const { return readFileText(dir_ / "log"); }

 private:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // A command on the keyring's bus; what it printed, without a last newline.
  std::string run(const std::string& command) {
    std::string out = vw::test::runCommand("export DBUS_SESSION_BUS_ADDRESS='" + address() + "'; " + command +
                                           " 2>/dev/null");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  fs::path dir_;
  vw::test::ChildGuard child_;
};

class HelperdProviderSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { resolveInThisNamespace({"chosen.test"}, originAddress()); }
  ScratchDir scratch_;
  EchoOrigin origin_{80};
};

TEST_F(HelperdProviderSecretsTest, PasswordsGoToTheKeyringWhenOneAnswersAndStayInThePrivateFileOtherwise) {
  UpstreamPeer tinyproxy(UpstreamPeer::Kind::Tinyproxy, scratch_.path() / "tinyproxy", kTinyproxyPort);
  tinyproxy.requireLogin("walker", "s3cret");
  ASSERT_TRUE(tinyproxy.start()) << tinyproxy.log();
  Keyring keyring(scratch_.path() / "keyring");
  ASSERT_TRUE(keyring.ready()) << keyring.log();

  struct Case {
    const char* what;
    std::string bus;          // the helper's DBUS_SESSION_BUS_ADDRESS
    std::string passwordIn;   // what the providers list and the file say
    std::string note;         // a part of the sentence for the control center
    std::string proxyInFile;  // the file's "proxy" after the add
  };
  const std::string proxy = "http://walker:s3cret@127.0.0.1:" + std::to_string(kTinyproxyPort);
  const Case cases[] = {
      {"a keyring answers", keyring.address(), "keyring", "kept in the desktop keyring",
       "http://walker@127.0.0.1:" + std::to_string(kTinyproxyPort)},
      {"no keyring", "unix:path=" + (scratch_.path() / "no-bus").string(), "file",
       "No desktop keyring answered", proxy},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = scratch_.path() / ("home" + std::to_string(++n));
    fs::create_directories(home);
    Veldwayd daemon(home, {{"DBUS_SESSION_BUS_ADDRESS", c.bus}});
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const std::string id = "nl" + std::to_string(n);

    const HttpReply added =
        postJson(daemon.port(), "/providers/add", json{{"id", id}, {"cc", "nl"}, {"proxy", proxy}}.dump());
    ASSERT_EQ(added.status, 200) << added.body << daemon.log();
    const json provider = json::parse(added.body)["provider"];
    EXPECT_EQ(provider["passwordIn"], c.passwordIn) << added.body;
    EXPECT_NE(provider["passwordNote"].get<std::string>().find(c.note), std::string::npos) << added.body;

    const fs::path file = home / ".veldway" / "providers.json";
    const json stored = json::parse(readFileText(file));
    EXPECT_EQ(stored["providers"][0]["proxy"], c.proxyInFile) << stored.dump();
    EXPECT_EQ(stored["providers"][0]["passwordIn"], c.passwordIn) << stored.dump();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(keyring.passwordOf(id), c.passwordIn == "keyring" ? "s3cret" : "");

    // Routed with the login, and again by a helper that starts afresh.
    ASSERT_EQ(postJson(daemon.port(), "/add",
                       json{{"domain", "chosen.test"}, {"cc", "nl"}, {"provider", id}}.dump())
                  .status,
              200);
    ASSERT_EQ(postJson(daemon.port(), "/up", "{}").status, 200) << daemon.log();
    const std::string authority = "chosen.test:" + std::to_string(origin_.port());
    const auto fetch = [&] {
      return sendOnce(daemon.proxyPort(),
                      rawRequest("GET", "http://" + authority + "/", {{"Host", authority}}));
    };
    EXPECT_EQ(fetch().status, 200) << daemon.log();
    ASSERT_TRUE(daemon.restart()) << daemon.log();
    ASSERT_TRUE(vw::test::waitUntil([&] { return daemon.proxyPort() != 0; }, 10s)) << daemon.log();
    EXPECT_EQ(fetch().status, 200) << daemon.log() << tinyproxy.log();
    EXPECT_EQ(daemon.log().find("s3cret"), std::string::npos);

    // Removing the provider takes its password out of the keyring.
    ASSERT_EQ(postJson(daemon.port(), "/providers/remove", json{{"id", id}}.dump()).status, 200);
    EXPECT_EQ(keyring.passwordOf(id), "");
  }
}

}  // namespace
}  // namespace vw::helperd::test
