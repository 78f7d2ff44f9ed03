// Destinations the engine never connects to, whatever the request looks like.

#include <gtest/gtest.h>

#include "routing_fixture.h"

namespace vw::helperd::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::size_t openFiles(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

TEST_F(RoutingTest, DestinationsOnThisMachineAreRefusedWhateverNameLedThere) {
  const std::string proxy = up();
  const std::string control = std::to_string(daemon_.port());
  const std::string engine = std::to_string(daemon_.proxyPort());
  const std::string targets[] = {
      "loop.test:" + control,  // a name that resolves to loopback
      "mixed.test:80",         // to the world's web server and to loopback: refused, not half-used
      "127.0.0.1:" + control,
      "localhost:" + control,
      "127.1.2.3:" + control,
      "[::1]:" + control,
      "[::ffff:127.0.0.1]:" + control,
      "0.0.0.0:" + engine,  // the engine itself, spelled as "this host"
      "0.0.0.0:" + control,
      "127.0.0.1:" + engine,
      "169.254.169.254:80",  // link-local (cloud metadata)
      "224.0.0.1:80",
      "255.255.255.255:80",
  };
  const std::size_t filesBefore = openFiles(daemon_.pid());
  for (const auto& target : targets) {
    for (const bool tunnel : {false, true}) {
      const CurlReply reply = curl(proxy, "http://" + target + "/status", tunnel);
      EXPECT_FALSE(reply.status >= 200 && reply.status < 300)
          << target << (tunnel ? " CONNECT" : "") << ": " << reply.status << " " << reply.body;
      EXPECT_EQ(reply.body.find("\"app\""), std::string::npos) << target << ": reached the control interface";
    }
    const CurlReply socks = curl(socksProxy(), "http://" + target + "/status");
    EXPECT_NE(socks.exitCode, 0) << target << " SOCKS5: " << socks.body;
  }
  // No request looped back into the engine: nothing is left open.
  EXPECT_TRUE(vw::test::waitUntil([&] { return openFiles(daemon_.pid()) <= filesBefore + 2; }, 30s))
      << openFiles(daemon_.pid()) << " files open, " << filesBefore << " before";
  // And the world is still reachable.
  EXPECT_EQ(curl(proxy, "http://other.test/after").from(), PeerLab::kHostAddress);
}

}  // namespace
}  // namespace vw::helperd::test
