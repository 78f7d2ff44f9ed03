// The engine's proxy auto-config script, evaluated by a real JavaScript
// engine (node) the way a browser evaluates it.

#include <gtest/gtest.h>

#include "routing_fixture.h"

namespace vw::helperd::test {
namespace {

// Adds to the routing fixture a PAC fetch and the engine's own address, the text that every PAC
// answer naming the engine must contain.
class PacTest : public RoutingTest {
 protected:
  // Sends one GET for /proxy.pac straight to the engine's port with the given Host header and
  // Connection: close, so every fetch is a fresh connection that meets the Host check.
  HttpReply fetchPac(const std::string& host) {
    return sendOnce(daemon_.proxyPort(),
                    rawRequest("GET", "/proxy.pac", {{"Host", host}, {"Connection", "close"}}));
  }
  std::string self() { return "127.0.0.1:" + std::to_string(daemon_.proxyPort()); }
};

// Sites are added in mixed case, with a trailing dot and in punycode; the cases check that
// matching ignores case and a final dot and ends only at a label boundary, so notsite.test and
// site.test.evil stay DIRECT.
TEST_F(PacTest, SendsExactlyTheChosenSitesToTheEngine) {
  ASSERT_EQ(add("site.test", "nl").status, 200);
  ASSERT_EQ(add("Example.ORG.", "de").status, 200);
  ASSERT_EQ(add("xn--bcher-kva.example", "de").status, 200);  // bücher.example in its ASCII form
  up();
  const HttpReply pac = fetchPac(self());
  ASSERT_EQ(pac.status, 200) << pac.body;

  struct Case {
    std::string host;
    bool viaEngine;
  };
  const std::vector<Case> cases = {
      {"site.test", true},
      {"www.site.test", true},
      {"a.b.c.site.test", true},
      {"WWW.Site.TEST", true},
      {"site.test.", true},
      {"example.org", true},
      {"mail.example.org", true},
      {"xn--bcher-kva.example", true},
      {"shop.xn--bcher-kva.example", true},
      {"notsite.test", false},
      {"site.test.evil", false},
      {"sitetest", false},
      {"test", false},
      {"other.test", false},
      {"example.org.uk", false},
      {"bcher-kva.example", false},
      {"localhost", false},
      {"10.200.0.2", false},
  };
  std::vector<std::string> hosts;
  for (const auto& c : cases) hosts.push_back(c.host);
  // All hosts go to node in one run; a failed run comes back as a single "(pac runner)" entry, so
  // each host is then reported as unanswered.
  const auto answers = evaluatePac(pac.body, hosts);
  for (const auto& c : cases) {
    auto it = answers.find(c.host);
    ASSERT_NE(it, answers.end()) << c.host << " unanswered: " << testing::PrintToString(answers);
    if (c.viaEngine) {
      EXPECT_NE(it->second.find(self()), std::string::npos) << c.host << ": " << it->second;
      // A chosen site never falls back to leaving directly.
      EXPECT_EQ(it->second.find("DIRECT"), std::string::npos) << c.host << ": " << it->second;
    } else {
      EXPECT_EQ(it->second, "DIRECT") << c.host;
    }
  }

  // The script follows the sites.
  ASSERT_EQ(add("other.test", "nl").status, 200);
  // The script is fetched again after the add, so the new site and its subdomain must appear in
  // what the engine serves next.
  const auto after = evaluatePac(fetchPac(self()).body, {"other.test", "www.other.test", "notsite.test"});
  EXPECT_NE(after.at("other.test").find(self()), std::string::npos) << after.at("other.test");
  EXPECT_NE(after.at("www.other.test").find(self()), std::string::npos) << after.at("www.other.test");
  EXPECT_EQ(after.at("notsite.test"), "DIRECT");
}

TEST_F(PacTest, IsServedOnlyUnderTheEnginesOwnLoopbackName) {
  up();
  const std::string port = std::to_string(daemon_.proxyPort());
  struct Case {
    std::string host;
    bool served;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"evil.test:" + port, false},  // a page's own name pointed at 127.0.0.1
      {"127.0.0.1:" + std::to_string(daemon_.port()), false},
      {"", false},
  };
  for (const auto& c : cases) {
    const HttpReply reply = fetchPac(c.host);
    if (c.served) {
      EXPECT_EQ(reply.status, 200) << c.host;
      EXPECT_NE(reply.body.find("FindProxyForURL"), std::string::npos) << c.host;
    } else {
      EXPECT_EQ(reply.status, 403) << c.host << ": " << reply.body;
      EXPECT_EQ(reply.body.find("FindProxyForURL"), std::string::npos) << c.host;
    }
  }
}

}  // namespace
}  // namespace vw::helperd::test
