/*
 * Checks the generated PAC script by running it in node and comparing each host's answer, and
 * checks the back-off between provider health checks. pacScript takes the site list and the
 * engine's local port. evaluate appends a loop that calls FindProxyForURL once per host and prints
 * each answer on its own line. Answers therefore line up with hosts by index, which the size
 * assertion relies on.
 */
#include "helperd/engine/routing/pac.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>

#include "helperd/engine/proxy_engine.h"
#include "helperd_fakes.h"

namespace vw::helperd {
namespace {

// Runs the script in node, the way a browser's PAC evaluator calls it, and
// returns one answer per host.
std::vector<std::string> evaluate(const std::string& script, const std::vector<std::string>& hosts) {
  test::TempDir dir;
  const auto pac = dir.path() / "proxy.pac.js";
  // The host list is written as a JSON array, so each host becomes a JavaScript string literal in
  // the program.
  std::string program = script + "\nconst hosts = " + nlohmann::json(hosts).dump() +
                        ";\nfor (const h of hosts) console.log(FindProxyForURL('http://' + h + '/', h));\n";
  test::writeText(pac, program);
  std::vector<std::string> out;
  FILE* node = ::popen(("node " + pac.string()).c_str(), "r");
  // If node cannot be started the result is empty, which makes the callers' size or equality
  // checks fail rather than crash.
  if (!node) return out;
  char line[512];
  while (std::fgets(line, sizeof line, node)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(s);
  }
  ::pclose(node);
  return out;
}

TEST(HelperdPacTest, SendsExactlyTheChosenSitesAndTheirSubdomainsToTheEngine) {
  const std::string script = pacScript({"example.com", "deep.example.org", "xn--bcher-kva.example"}, 8791);
  struct Case {
    const char* host;
    bool engine;
  };
  // A host matches only at a label boundary, in any case and with one trailing dot. Names that
  // every JavaScript object already has as properties must not be taken for listed sites.
  const Case cases[] = {
      {"example.com", true},  {"www.example.com", true},    {"A.B.Example.COM", true},
      {"example.com.", true}, {"notexample.com", false},    {"example.com.evil.net", false},
      {"example.org", false}, {"x.deep.example.org", true}, {"shop.xn--bcher-kva.example", true},
      {"localhost", false},   {"10.0.0.1", false},          {"com", false},
      {"constructor", false}, {"__proto__", false},         {"hasOwnProperty", false},
  };
  std::vector<std::string> hosts;
  for (const auto& c : cases) hosts.push_back(c.host);
  const auto answers = evaluate(script, hosts);
  ASSERT_EQ(answers.size(), hosts.size()) << script;
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(answers[i], cases[i].engine ? "PROXY 127.0.0.1:8791" : "DIRECT") << hosts[i];
  }
}

TEST(HelperdPacTest, NoSitesMeansEverythingDirect) {
  EXPECT_EQ(evaluate(pacScript({}, 8790), {"example.com", "a.b"}),
            (std::vector<std::string>{"DIRECT", "DIRECT"}));
}

TEST(HelperdProviderCheckTest, BacksOffAfterFailuresUpToTheInterval) {
  using std::chrono::seconds;
  const auto interval = std::chrono::minutes(5);
  struct Case {
    bool ok;
    int failures;
    std::chrono::steady_clock::duration next;
  };
  // After n failures the wait is 5 s doubled n-1 times. So 6 failures give 160 s, while 7 would
  // give 320 s and fall back to the 5-minute interval, as any success does.
  const Case cases[] = {
      {true, 0, interval},      {false, 1, seconds(5)}, {false, 2, seconds(10)}, {false, 3, seconds(20)},
      {false, 6, seconds(160)}, {false, 7, interval},   {false, 50, interval},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextProviderCheck(c.ok, c.failures, interval), c.next) << c.failures;
  }
}

}  // namespace
}  // namespace vw::helperd
