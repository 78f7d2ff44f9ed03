// The real daemon when its surroundings misbehave: a state lock another
// process keeps, a disk that takes no writes, saves killed midway, and a
// second helper holding the engine's port during a hand-over.

#include <gtest/gtest.h>

#include <future>

#include "http_exchange.h"
#include "support/e2e.h"
#include "veldwayd_process.h"

namespace vw::helperd::test {
namespace {

using nlohmann::json;

std::string problemsOf(const json& status) {
  return status.is_object() ? status["problems"].dump() : "no status";
}

// A small tmpfs over the daemon's state folder, inside the test's own mount
// namespace; unmounted again when the test ends.
class StateMount {
 public:
  StateMount(const std::filesystem::path& dir, const std::string& options) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    mounted_ = vw::test::runCommand("mount -t tmpfs -o " + options + " tmpfs '" + dir_.string() +
                                    "' && echo mounted") == "mounted\n";
  }
  ~StateMount() {
    if (mounted_) vw::test::runCommand("umount -l '" + dir_.string() + "'");
  }
  bool ok() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

class HelperdRobustnessTest : public ::testing::Test {
 protected:
  std::filesystem::path stateDir() const { return home_.path() / ".veldway"; }
  std::string lockPath() const { return (stateDir() / "helperd-state.lock").string(); }
  bool lockIsHeldElsewhere() const {
    return vw::test::runCommand("flock -n '" + lockPath() + "' true; echo $?") == "1\n";
  }

  ScratchDir home_;
};

TEST_F(HelperdRobustnessTest, AStateLockHeldElsewhereDelaysOnlyChangesNeverStatusOrStop) {
  Veldwayd daemon(home_.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_EQ(postJson(daemon.port(), "/add", R"({"domain":"first.example","cc":"de"})").status, 200);

  auto holder = vw::test::ChildGuard::start({"/usr/bin/flock", "-x", "-o", lockPath(), "/bin/sleep", "120"});
  ASSERT_TRUE(vw::test::waitUntil([&] { return lockIsHeldElsewhere(); }, std::chrono::seconds(5)));

  auto late = std::async(std::launch::async, [&] {
    return postJson(daemon.port(), "/add", R"({"domain":"late.example","cc":"de"})");
  });
  // While that change waits for the lock (up to 2 s), the helper keeps
  // answering. Each probe may take up to 1.5 s, so a loaded or sanitized
  // build passes, while an event thread frozen for the lock's wait fails.
  for (int i = 0; i < 5; ++i) {
    const HttpReply probe = sendOnce(
        daemon.port(), rawRequest("GET", "/status", {{"Host", "127.0.0.1:" + std::to_string(daemon.port())}}),
        std::chrono::milliseconds(1500));
    EXPECT_EQ(probe.status, 200) << i;
  }
  const HttpReply refused = late.get();
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("locked by another process"), std::string::npos) << refused.body;
  json status = daemon.status();
  EXPECT_EQ(status["siteCount"], 1);
  EXPECT_EQ(status["needsAttention"], true);
  EXPECT_NE(problemsOf(status).find("locked by another process"), std::string::npos) << problemsOf(status);

  holder.stop();
  ASSERT_EQ(postJson(daemon.port(), "/add", R"({"domain":"late.example","cc":"de"})").status, 200);
  status = daemon.status();
  EXPECT_EQ(status["siteCount"], 2);
  EXPECT_EQ(status["problems"], json::array());

  // Held again, with a change waiting for it: SIGTERM still ends the helper cleanly.
  auto again = vw::test::ChildGuard::start({"/usr/bin/flock", "-x", "-o", lockPath(), "/bin/sleep", "120"});
  ASSERT_TRUE(vw::test::waitUntil([&] { return lockIsHeldElsewhere(); }, std::chrono::seconds(5)));
  auto waiting = std::async(std::launch::async, [&] {
    return postJson(daemon.port(), "/add", R"({"domain":"never.example","cc":"de"})");
  });
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
  waiting.get();
}

// A disk that takes no writes: the engine may run, but /up must not claim
// it will come back after a restart.
TEST_F(HelperdRobustnessTest, UpIsNotOkWhenTheWishCannotBeSaved) {
  const std::vector<std::pair<std::string, std::string>> disks = {
      {"read-only", "ro,size=64k,mode=0700"},
      {"full", "size=16k,mode=0700"},
  };
  for (const auto& [name, options] : disks) {
    StateMount mount(stateDir(), options);
    if (!mount.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    if (name == "full")
      vw::test::runCommand("dd if=/dev/zero of='" + (stateDir() / "filler").string() +
                           "' bs=4k count=64 2>/dev/null");
    Veldwayd daemon(home_.path());
    ASSERT_TRUE(daemon.start()) << name << "\n" << daemon.log();
    const HttpReply up = postJson(daemon.port(), "/up", "{}");
    EXPECT_EQ(up.status, 500) << name << ": " << up.body;
    const json body = json::parse(up.body, nullptr, false);
    EXPECT_EQ(body["running"], true) << name;
    const json status = daemon.status();
    EXPECT_EQ(status["running"], true) << name;
    EXPECT_EQ(status["needsAttention"], true) << name;
    EXPECT_NE(problemsOf(status).find("state not saved"), std::string::npos) << name << problemsOf(status);
    EXPECT_EQ(daemon.stop(), 0) << name;
  }
}

TEST_F(HelperdRobustnessTest, TemporaryFilesOfKilledSavesAreRemovedAtStart) {
  std::filesystem::create_directories(stateDir());
  writeFileText(stateDir() / "helperd-state.json.tmp-31337", R"({"version": 1, "sites": {)");
  Veldwayd daemon(home_.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  EXPECT_FALSE(std::filesystem::exists(stateDir() / "helperd-state.json.tmp-31337"));
  EXPECT_NE(daemon.log().find("helperd-state.json.tmp-31337, left behind by an interrupted save"),
            std::string::npos)
      << daemon.log();
}

// A session helper and the agent meet during a hand-over: the newcomer's
// engine takes another port for the moment, and the port the browser's
// setting names comes back once the first helper is gone.
TEST_F(HelperdRobustnessTest, TheEnginePortSurvivesAHandOverBetweenHelpers) {
  Veldwayd session(home_.path());
  ASSERT_TRUE(session.start()) << session.log();
  ASSERT_EQ(postJson(session.port(), "/up", "{}").status, 200);
  const std::uint16_t port = session.proxyPort();
  ASSERT_NE(port, 0);

  Veldwayd agent(home_.path());
  ASSERT_TRUE(agent.start()) << agent.log();
  ASSERT_EQ(postJson(agent.port(), "/up", "{}").status, 200);
  const std::uint16_t standIn = agent.proxyPort();
  EXPECT_NE(standIn, port);
  EXPECT_EQ(json::parse(readFileText(agent.stateFile()))["engine"]["proxyPort"], port);

  ASSERT_EQ(session.stop(), 0);
  ASSERT_TRUE(agent.restart()) << agent.log();
  EXPECT_TRUE(vw::test::waitUntil([&] { return agent.proxyPort() == port; }, std::chrono::seconds(10)))
      << agent.proxyPort();
}

}  // namespace
}  // namespace vw::helperd::test
