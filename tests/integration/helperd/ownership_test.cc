// What the helper says about who holds the ports it would have used and who
// may read its files, and how its listeners hold up when descriptors or
// slots run short.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_exchange.h"
#include "support/e2e.h"
#include "veldwayd_process.h"

namespace vw::helperd::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kOtherUid = 65534;

bool hasProblem(const json& status, const std::string& text) {
  const auto problems = status.value("problems", json::array());
  return std::find(problems.begin(), problems.end(), json(text)) != problems.end();
}

std::size_t countLines(const std::string& log, const std::string& part) {
  std::istringstream lines(log);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos;
  return count;
}

// A plain TCP connection from `source` (a loopback address) that sends nothing.
int connectFrom(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closes `fd` within five seconds.
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 5000) == 1 && ::read(fd, &byte, 1) <= 0;
}

struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() { closeAll(); }
  void closeAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// Waits until the helper has nothing left to say in `problems`; `status` is
// the last record read.
bool problemsClear(Veldwayd& daemon, json& status) {
  return vw::test::waitUntil(
      [&] {
        status = daemon.status();
        return status["problems"] == json::array();
      },
      5s);
}

// Another user listening on 8770 and 8790 before the helper starts: the
// helper takes 8771 and 8791 and says why.
TEST(HelperdOwnershipTest, PortsTakenByAnotherUserAreNamedInProblems) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another uid";
  ScratchDir home;
  PortBlocker stranger;
  ASSERT_TRUE(stranger.take(8770, kOtherUid));
  ASSERT_TRUE(stranger.take(8790, kOtherUid));
  Veldwayd daemon(home.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  EXPECT_EQ(daemon.port(), 8771);
  ASSERT_EQ(postJson(daemon.port(), "/up", "{}").status, 200) << daemon.log();
  json status = daemon.status();
  EXPECT_EQ(status["proxyPort"], 8791);
  EXPECT_TRUE(hasProblem(status, "port 8770 is held by another user (uid 65534)")) << status.dump();
  EXPECT_TRUE(hasProblem(status, "port 8790 is held by another user (uid 65534)")) << status.dump();
  EXPECT_EQ(status["needsAttention"], true);

  // Once that user lets go, nothing is left to say.
  stranger.releaseAll();
  EXPECT_TRUE(problemsClear(daemon, status)) << status.dump();
}

// The folder must be its owner's alone, the providers file unreadable to
// others; checked at start and again as the modes change.
TEST(HelperdOwnershipTest, OpenFileModesAreNamedInProblemsUntilFixed) {
  struct Case {
    const char* name;
    fs::perms folder;
    fs::perms providers;
    std::string problem;  // its beginning after the path
  };
  const Case cases[] = {
      {"folder open to others", fs::perms(0755), fs::perms(0600), " is open to other users (mode 0755)"},
      {"providers readable by the group", fs::perms(0700), fs::perms(0640),
       " can be read or changed by other users (mode 0640)"},
      {"providers readable by all", fs::perms(0700), fs::perms(0644),
       " can be read or changed by other users (mode 0644)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir home;
    const fs::path dir = home.path() / ".veldway";
    const fs::path providers = dir / "providers.json";
    fs::create_directories(dir);
    writeFileText(providers, R"({"providers":[]})");
    fs::permissions(dir, c.folder);
    fs::permissions(providers, c.providers);
    const fs::path faulty = c.folder != fs::perms(0700) ? dir : providers;

    Veldwayd daemon(home.path());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    json status = daemon.status();
    const auto problems = status.value("problems", json::array());
    ASSERT_EQ(problems.size(), 1u) << status.dump();
    EXPECT_EQ(problems[0].get<std::string>().rfind(faulty.string() + c.problem, 0), 0u) << problems[0];
    EXPECT_NE(daemon.log().find(faulty.string() + c.problem), std::string::npos) << daemon.log();

    fs::permissions(faulty, c.folder != fs::perms(0700) ? fs::perms(0700) : fs::perms(0600));
    EXPECT_TRUE(problemsClear(daemon, status)) << status.dump();
  }
}

// The folder the helper made itself is its to keep private: opened up
// later (a careless chmod -R, a restore from a backup), it is made 0700
// again and the log says so. One the person made is only reported (above).
TEST(HelperdOwnershipTest, AFolderTheHelperMadeIsMadePrivateAgain) {
  ScratchDir home;
  const fs::path dir = home.path() / ".veldway";
  Veldwayd daemon(home.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_EQ(postJson(daemon.port(), "/add", R"({"domain":"example.com","cc":"de"})").status, 200);
  ASSERT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);

  for (const fs::perms open : {fs::perms(0755), fs::perms(0770)}) {
    fs::permissions(dir, open);
    json status;
    EXPECT_TRUE(vw::test::waitUntil(
        [&] {
          status = daemon.status();
          return fs::status(dir).permissions() == fs::perms::owner_all;
        },
        5s));
    EXPECT_NE(daemon.log().find(dir.string() + " was open to other users"), std::string::npos)
        << daemon.log();
    EXPECT_TRUE(problemsClear(daemon, status)) << status.dump();
  }
}

// Out of descriptors, accept() fails at every retry (ten times a second):
// the log gets the start and the end of it, not a line per retry.
TEST(HelperdOwnershipTest, AcceptOutOfDescriptorsIsLoggedOnceNotPerRetry) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes need descriptors of their own (UBSan probes
  // memory through a pipe), which this test takes away from the daemon.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  ScratchDir home;
  Veldwayd daemon(home.path());
  // A hard limit the helper cannot raise.
  daemon.setLauncher({"/usr/bin/prlimit", "--nofile=48:48", "--"});
  ASSERT_TRUE(daemon.start()) << daemon.log();
  Descriptors clients;
  for (int i = 0; i < 64; ++i) {
    const int fd = connectFrom("127.0.0.1", daemon.port());
    ASSERT_GE(fd, 0);
    clients.fds.push_back(fd);
  }
  const std::string failed = "control: accept failed: ";
  ASSERT_TRUE(vw::test::waitUntil([&] { return daemon.log().find(failed) != std::string::npos; }, 10s))
      << daemon.log();
  // Long enough for a dozen retries.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(countLines(daemon.log(), failed), 1u) << daemon.log();

  clients.closeAll();
  const std::string again = "control: accepting connections again after ";
  EXPECT_TRUE(vw::test::waitUntil([&] { return daemon.log().find(again) != std::string::npos; }, 10s))
      << daemon.log();
  EXPECT_EQ(get(daemon.port(), "/status").status, 200);
}

// One client holding every one of the engine's slots does not lock the
// others out: a newcomer from elsewhere takes the hog's oldest slot, the
// hog's own newcomers are turned away.
TEST(HelperdOwnershipTest, OneClientCannotTakeAllOfTheEnginesSlots) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 4096) GTEST_SKIP() << "needs 4096 descriptors";
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  ScratchDir home;
  Veldwayd daemon(home.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_EQ(postJson(daemon.port(), "/up", "{}").status, 200) << daemon.log();
  const std::uint16_t engine = daemon.proxyPort();
  ASSERT_NE(engine, 0);

  // One more than every slot: the engine's threads take them in whatever
  // order they come to them, and exactly one is turned away.
  Descriptors hog;
  for (int i = 0; i < 1025; ++i) {
    const int fd = connectFrom("127.0.0.2", engine);
    ASSERT_GE(fd, 0) << i;
    hog.fds.push_back(fd);
  }
  const auto closedOnes = [&](int timeoutMs) {
    std::vector<pollfd> polls;
    for (const int fd : hog.fds) polls.push_back({fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), timeoutMs) <= 0) return 0;
    int closed = 0;
    for (const auto& p : polls) {
      char byte;
      if ((p.revents & POLLIN) && ::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) ++closed;
    }
    return closed;
  };
  EXPECT_EQ(closedOnes(5000), 1) << "the hog got more than every slot, or fewer";

  HttpConnection browser(engine);
  const HttpReply pac =
      browser.send(rawRequest("GET", "/proxy.pac", {{"Host", "127.0.0.1:" + std::to_string(engine)}}));
  EXPECT_EQ(pac.status, 200) << "another client was locked out";
  EXPECT_TRUE(closedByPeer(hog.fds[0])) << "the hog's oldest connection is still open";
  EXPECT_EQ(closedOnes(0), 2) << "the one turned away and the oldest, no others";
}

}  // namespace
}  // namespace vw::helperd::test
