// An SSH server as a way out: the helper runs OpenSSH's own client to a real
// sshd on a machine of the test's own, routes chosen sites through it, keeps
// it running, never trusts a host key the person did not accept, and leaves no
// ssh behind when it dies.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <fstream>
#include <sstream>

#include "routing_fixture.h"

namespace vw::helperd::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class SshRoutingTest : public RoutingTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.error(), "");
    // ssh finds ~/.ssh through the password database: root's home becomes
    // the daemon's HOME, in this test's mount namespace only.
    std::ifstream in("/etc/passwd");
    std::stringstream passwd;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("root:")) {
        std::vector<std::string> fields;
        std::stringstream parts(line);
        for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
        fields.resize(7);
        fields[5] = home_.string();
        line.clear();
        for (size_t i = 0; i < fields.size(); ++i) line += (i ? ":" : "") + fields[i];
      }
      passwd << line << "\n";
    }
    writeFileText(scratch_.path() / "passwd", passwd.str());
    ::chmod((scratch_.path() / "passwd").c_str(), 0644);
    ASSERT_EQ(::mount((scratch_.path() / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    passwdMounted_ = true;

    const auto ssh = makeFolder(home_ / ".ssh");
    ::chmod(ssh.c_str(), 0700);
    ASSERT_EQ(runTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f",
                       (ssh / "id_ed25519").string()})
                  .status,
              0);
    authorizedKeys_ = scratch_.path() / "authorized_keys";
    writeFileText(authorizedKeys_, readFileText(ssh / "id_ed25519.pub"));
    RoutingTest::SetUp();
  }
  void TearDown() override {
    if (passwdMounted_) ::umount2("/etc/passwd", MNT_DETACH);
  }

  void chooseSiteThroughSsh() {
    writeProviders(json::array({{{"id", "de-ssh"},
                                 {"name", "My server"},
                                 {"cc", "de"},
                                 {"proxy", std::string("ssh://root@") + SshServer::kAddress}}}));
    ASSERT_EQ(add("a.test", "de", "de-ssh").status, 200);
  }
  json provider(const std::function<bool(const json&)>& condition) {
    return providerOnceItHolds("de-ssh", condition);
  }
  static bool tunnelUp(const json& p) {
    return p.contains("tunnel") && p["tunnel"].value("state", "") == "up";
  }
  HttpReply accept(const std::string& fingerprint) {
    return postJson(daemon_.port(), "/providers/accept-host-key",
                    json{{"id", "de-ssh"}, {"fingerprint", fingerprint}}.dump());
  }
  std::string knownHosts() { return readFileText(home_ / ".ssh" / "known_hosts"); }
  bool reachedOrigin(const std::string& host) {
    return lab_.webLog().find(" " + host + " ") != std::string::npos;
  }
  size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  SshServer server_{scratch_.path(), lab_.worldPid()};
  std::filesystem::path authorizedKeys_;
  bool passwdMounted_ = false;
};

TEST_F(SshRoutingTest,
       AnUnknownHostKeyWaitsForThePersonThenTheSiteLeavesFromTheServerAndComesBackAfterADrop) {
  ASSERT_TRUE(server_.start(authorizedKeys_)) << server_.log();
  chooseSiteThroughSsh();
  const std::string proxy = up();

  // Not known: shown with the key's fingerprint, nothing trusted, nothing routed.
  json p = provider([](const json& p) { return p.value("state", "") == "host key not known"; });
  ASSERT_EQ(p.value("state", ""), "host key not known") << p.dump() << daemon_.log();
  EXPECT_EQ(p["hostKey"].value("fingerprint", ""), server_.fingerprint()) << p.dump();
  EXPECT_EQ(p.value("kind", ""), "ssh");
  EXPECT_EQ(knownHosts(), "");
  EXPECT_NE(curl(proxy, "http://a.test/before").status, 200);
  EXPECT_FALSE(reachedOrigin("a.test")) << lab_.webLog();

  // Another fingerprint than the one shown is refused, and adds nothing.
  HttpReply reply = accept(server_.fingerprint(/*secondHostKey=*/true));
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(knownHosts(), "");

  reply = accept(server_.fingerprint());
  ASSERT_EQ(reply.status, 200) << reply.body << daemon_.log();
  EXPECT_EQ(knownHosts(), server_.knownHostsLine());
  p = provider(tunnelUp);
  ASSERT_TRUE(tunnelUp(p)) << p.dump() << daemon_.log() << server_.log();

  CurlReply through = curl(proxy, "http://a.test/chosen");
  EXPECT_EQ(through.status, 200) << through.err << daemon_.log();
  EXPECT_EQ(through.from(), SshServer::kOutAddress) << through.body;
  // Not chosen: still direct.
  EXPECT_EQ(curl(proxy, "http://other.test/").from(), PeerLab::kHostAddress);

  // The server drops the connection: the tunnel comes back by itself.
  ASSERT_GT(server_.dropConnections(), 0);
  ASSERT_TRUE(vw::test::waitUntil([&] { return count(daemon_.log(), "is up through") >= 2; }, 60s))
      << daemon_.log() << server_.log();
  through = curl(proxy, "http://a.test/after-drop");
  EXPECT_EQ(through.status, 200) << through.err << daemon_.log();
  EXPECT_EQ(through.from(), SshServer::kOutAddress) << through.body;
  EXPECT_EQ(count(lab_.webLog(), std::string(PeerLab::kHostAddress) + " a.test "), 0u) << lab_.webLog();
}

TEST_F(SshRoutingTest, AChangedHostKeyIsRefusedAndNeverOfferedForAccepting) {
  writeFileText(home_ / ".ssh" / "known_hosts", server_.knownHostsLine());
  ASSERT_TRUE(server_.start(authorizedKeys_, /*secondHostKey=*/true)) << server_.log();
  chooseSiteThroughSsh();
  const std::string proxy = up();

  const json p = provider([](const json& p) { return p.value("state", "") == "not working"; });
  ASSERT_EQ(p.value("state", ""), "not working") << p.dump() << daemon_.log();
  EXPECT_NE(p.value("lastError", "").find("host key"), std::string::npos) << p.dump();
  EXPECT_NE(p.value("lastError", "").find("changed"), std::string::npos) << p.dump();
  EXPECT_FALSE(p.contains("hostKey")) << p.dump();
  EXPECT_EQ(accept(server_.fingerprint(/*secondHostKey=*/true)).status, 400);
  EXPECT_EQ(knownHosts(), server_.knownHostsLine());
  EXPECT_NE(curl(proxy, "http://a.test/changed").status, 200);
  EXPECT_FALSE(reachedOrigin("a.test")) << lab_.webLog();
}

TEST_F(SshRoutingTest, AKeyTheServerRefusesIsSaidPlainly) {
  writeFileText(home_ / ".ssh" / "known_hosts", server_.knownHostsLine());
  writeFileText(scratch_.path() / "nobody_keys", "");
  ASSERT_TRUE(server_.start(scratch_.path() / "nobody_keys")) << server_.log();
  chooseSiteThroughSsh();
  const json p = provider([](const json& p) { return p.value("state", "") == "not working"; });
  EXPECT_NE(p.value("lastError", "").find("did not accept any of your keys"), std::string::npos) << p.dump();
  EXPECT_NE(p.value("hint", "").find("ssh-add"), std::string::npos) << p.dump();
}

// The ssh processes whose parent is `pid` (zombies aside).
std::vector<pid_t> sshChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFileText(entry.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::stringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != "Z" && stat.substr(open + 1, close - open - 1) == "ssh")
      out.push_back(std::stoi(name));
  }
  return out;
}

bool alive(pid_t pid) {
  const std::string stat = readFileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

TEST_F(SshRoutingTest, KillingTheHelperLeavesNoSshBehind) {
  writeFileText(home_ / ".ssh" / "known_hosts", server_.knownHostsLine());
  ASSERT_TRUE(server_.start(authorizedKeys_)) << server_.log();
  chooseSiteThroughSsh();
  const json p = provider(tunnelUp);
  ASSERT_TRUE(tunnelUp(p)) << p.dump() << daemon_.log();
  const auto children = sshChildrenOf(daemon_.pid());
  ASSERT_EQ(children.size(), 1u) << daemon_.log();

  ASSERT_TRUE(daemon_.stop(SIGKILL).has_value());
  EXPECT_TRUE(vw::test::waitUntil([&] { return !alive(children[0]); }, 20s))
      << "ssh " << children[0] << " outlived the helper";
}

}  // namespace
}  // namespace vw::helperd::test
