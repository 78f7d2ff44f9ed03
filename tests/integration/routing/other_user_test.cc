// Only the helper's own user may use the engine.

#include <gtest/gtest.h>

#include "routing_fixture.h"

namespace vw::helperd::test {
namespace {

// The uid both checks run as: curl() passes it to setpriv, and the PAC fetch below hands the same
// number to setpriv directly.
constexpr uid_t kNobody = 65534;

// Each transport is tried first as that uid and then as the test's own user, so a refusal is shown
// to come from the uid and not from a proxy that serves nobody.
TEST_F(RoutingTest, AnotherUsersConnectionsToTheEngineAreRefused) {
  const std::string proxy = up();
  struct Case {
    const char* name;
    std::string proxy;
    bool tunnel;
  };
  const Case cases[] = {
      {"absolute-form", proxy, false},
      {"CONNECT", proxy, true},
      {"SOCKS5", socksProxy(), false},
  };
  for (const auto& c : cases) {
    const CurlReply other = curl(c.proxy, "http://other.test/", c.tunnel, kNobody);
    EXPECT_EQ(other.from(), "") << c.name << ": another user's request got through: " << other.body;
    EXPECT_FALSE(other.status >= 200 && other.status < 300) << c.name << ": " << other.status;
    // The helper's own user is served.
    EXPECT_EQ(curl(c.proxy, "http://other.test/", c.tunnel).from(), PeerLab::kHostAddress) << c.name;
  }
  // Nor can that user read the PAC.
  const ToolRun pac = runTool({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "curl",
                               "-sS", "--max-time", "30", "--noproxy", "*", "-w", "\n%{http_code}",
                               "http://127.0.0.1:" + std::to_string(daemon_.proxyPort()) + "/proxy.pac"});
  // Only the body is checked, because curl appends the status code after it.
  EXPECT_EQ(pac.out.find("FindProxyForURL"), std::string::npos) << pac.out;
}

}  // namespace
}  // namespace vw::helperd::test
