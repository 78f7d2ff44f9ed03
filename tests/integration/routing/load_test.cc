// The engine's event threads under load while everything they read changes:
// many clients at once, spread over every thread, while the sites, the
// providers file and the engine's port change under them. Where requests
// left is read from the origin's own log; what the engine counted from its
// status record.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "routing_fixture.h"

namespace vw::helperd::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// CPU time (ns) each of the engine's event threads of `pid` has used so far,
// by name. A thread such a thread starts (the resolver's) inherits its name:
// of those, the event thread is the first.
std::map<std::string, std::uint64_t> engineThreadTimes(int pid) {
  std::map<std::string, std::pair<long, std::uint64_t>> first;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!name.starts_with("vw-engine-")) continue;
    const long tid = std::stol(task.path().filename().string());
    std::uint64_t ns = 0;
    std::ifstream(task.path() / "schedstat") >> ns;
    if (const auto it = first.find(name); it == first.end() || tid < it->second.first)
      first[name] = {tid, ns};
  }
  std::map<std::string, std::uint64_t> out;
  for (const auto& [name, thread] : first) out[name] = thread.second;
  return out;
}

// The origin's view of where a reply's request came from; empty when the
// reply is not the origin's.
std::string seenFrom(const HttpReply& reply) {
  constexpr std::string_view kFrom = "from=";
  if (!reply.body.starts_with(kFrom)) return {};
  return reply.body.substr(kFrom.size(), reply.body.find(' ') - kFrom.size());
}

TEST_F(RoutingTest, UnderLoadAndChangesAChosenSiteNeverLeavesDirectlyAndEveryRequestIsCounted) {
  Tinyproxy tinyproxy(scratch_.path());
  ASSERT_TRUE(tinyproxy.start()) << tinyproxy.log();
  const json nl = {{"id", "nl-tp"}, {"cc", "nl"}, {"proxy", tinyproxy.proxy()}};
  const json de = {{"id", "de-tp"}, {"cc", "de"}, {"proxy", tinyproxy.proxy()}};
  writeProviders(json::array({nl, de}));
  ASSERT_EQ(add("site.test", "nl", "nl-tp").status, 200);
  ASSERT_EQ(add("b.test", "de", "de-tp").status, 200);

  // The engine on a stand-in port, so that it can move to its usual one under load.
  up();
  const std::uint16_t usual = daemon_.proxyPort();
  ASSERT_TRUE(daemon_.stop().has_value());
  PortBlocker blocker;
  ASSERT_TRUE(blocker.take(usual));
  ASSERT_TRUE(daemon_.start()) << daemon_.log();
  up();
  ASSERT_NE(daemon_.proxyPort(), usual);
  std::atomic<std::uint16_t> port{daemon_.proxyPort()};
  const auto threadTimesBefore = engineThreadTimes(daemon_.pid());
  ASSERT_EQ(threadTimesBefore.size(), 3u) << "the tests run the engine on three threads";

  // Each connection asks for one host only: a connection the engine closes
  // because its host's way out changed never takes a request of another
  // host with it.
  const std::vector<std::string> hosts = {"site.test", "www.site.test", "b.test", "other.test", "a.test"};
  // a.test is chosen and unchosen over and over: odd while it is chosen for
  // sure (from the add's reply until the removal is sent).
  std::atomic<int> aChosen{0};
  std::atomic<int> aWhileChosen{0};  // a.test's replies while it was chosen for sure
  constexpr int kClients = 12;
  constexpr int kRequestsPerConnection = 3;
  std::atomic<bool> changesDone{false};
  std::mutex mutex;
  int chosenReplies = 0;  // replies of any kind to requests for site.test and its subdomain
  int directReplies = 0;
  std::vector<std::string> leaks;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int chosen = 0;
      int direct = 0;
      std::vector<std::string> left;
      // At least a few connections each, and on until the changes are through.
      for (int k = 0; k < 6 || !changesDone; ++k) {
        const std::string& host = hosts[(c + k) % hosts.size()];
        HttpConnection connection(port.load());
        for (int n = 0; n < kRequestsPerConnection && connection.connected(); ++n) {
          const std::string path =
              "/c" + std::to_string(c) + "-" + std::to_string(k) + "-" + std::to_string(n);
          const int before = aChosen.load();
          const HttpReply reply =
              connection.send(rawRequest("GET", "http://" + host + path, {{"Host", host}}), false, 30s);
          if (reply.status == 0) break;  // closed before the request was read: the engine did not see it
          const bool isChosen =
              host == "a.test" ? before % 2 == 1 && aChosen.load() == before : host != "other.test";
          if (host == "site.test" || host == "www.site.test") ++chosen;
          if (reply.status == 200 && host == "other.test" && seenFrom(reply) == PeerLab::kHostAddress)
            ++direct;
          if (host == "a.test" && isChosen) ++aWhileChosen;
          if (reply.status == 200 && isChosen && seenFrom(reply) != PeerLab::kTinyproxyAddress)
            left.push_back(host + path + " came from " + seenFrom(reply));
          if (reply.status != 200) break;  // a refusal ends the connection
        }
      }
      const std::lock_guard lock(mutex);
      chosenReplies += chosen;
      directReplies += direct;
      leaks.insert(leaks.end(), left.begin(), left.end());
    });
  }

  // Meanwhile: sites come and go, a provider leaves the file and comes
  // back, and halfway through the engine moves to its usual port.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(add("a.test", "nl", "nl-tp").status, 200);
    ++aChosen;
    writeProviders(json::array({nl}));  // b.test's provider is gone: refused, never direct
    EXPECT_EQ(get(daemon_.port(), "/providers").status, 200);
    // Chosen until clients have asked for it a few times more.
    const int asked = aWhileChosen;
    EXPECT_TRUE(vw::test::waitUntil([&] { return aWhileChosen >= asked + 3; }, 30s)) << daemon_.log();
    ++aChosen;
    EXPECT_EQ(postJson(daemon_.port(), "/remove", R"({"domain": "a.test"})").status, 200);
    writeProviders(json::array({nl, de}));
    EXPECT_EQ(get(daemon_.port(), "/providers").status, 200);
    if (round == kRounds / 2) {
      blocker.releaseAll();
      const HttpReply moved = postJson(daemon_.port(), "/up", "{}");
      ASSERT_EQ(moved.status, 200) << moved.body;
      EXPECT_EQ(json::parse(moved.body)["proxyPort"], usual) << daemon_.log();
      port = usual;
    }
  }
  changesDone = true;
  for (auto& client : clients) client.join();

  EXPECT_EQ(leaks, std::vector<std::string>{});
  // The origin's own log: no request of a chosen site came from this host.
  const std::string web = lab_.webLog();
  for (const std::string host : {"site.test", "www.site.test", "b.test"})
    EXPECT_EQ(web.find(std::string(PeerLab::kHostAddress) + " " + host + " "), std::string::npos) << host;
  EXPECT_GT(directReplies, 0);  // the rest of the traffic did flow directly
  ASSERT_GT(chosenReplies, 0);
  // Every request the engine answered for the site, on whichever thread, is in its count.
  const json status = daemon_.status();
  EXPECT_EQ(status["sites"]["site.test"]["requests"], chosenReplies) << status["sites"].dump();
  EXPECT_EQ(status["proxyPort"], usual);
  // The clients' requests were carried by every thread, not by one while
  // the others waited.
  const auto threadTimesAfter = engineThreadTimes(daemon_.pid());
  for (const auto& [thread, before] : threadTimesBefore) {
    const auto after = threadTimesAfter.find(thread);
    ASSERT_NE(after, threadTimesAfter.end()) << thread;
    EXPECT_GE(after->second - before, 2'000'000u) << "engine thread " << thread << " hardly worked";
  }
}

}  // namespace
}  // namespace vw::helperd::test
