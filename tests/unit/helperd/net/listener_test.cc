#include "helperd/net/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <memory>
#include <string>
#include <vector>

#include "helperd_fakes.h"

namespace vw::helperd {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Activity = ConnectionRegistry::Activity;
using test::RecordingLog;

// A connection already open when the newcomer arrives: what it is doing,
// and whose it is.
struct Open {
  Activity activity;
  std::string client;  // "newcomer": the newcomer's own
};

struct OverflowCase {
  const char* name;
  Listener::Overflow overflow;
  std::vector<Open> open;  // the limit is 2 throughout
  bool admitted;
  int closedIndex;  // which of `open` made room; -1 for none
  const char* logged;
};

void PrintTo(const OverflowCase& c, std::ostream* out) { *out << c.name; }

class HelperdListenerTest : public ::testing::TestWithParam<OverflowCase> {};

// The newcomer comes from 127.0.0.1; "hog" stands for another client.
const std::string kNewcomer = Listener::clientOf(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

TEST_P(HelperdListenerTest, FullListenerMakesRoomOrClosesTheNewcomer) {
  const OverflowCase& c = GetParam();
  asio::io_context io;
  RecordingLog log;
  auto registry = std::make_shared<ConnectionRegistry>();
  std::vector<int> closed;
  std::vector<ConnectionRegistry::Id> ids(c.open.size());
  for (std::size_t i = 0; i < c.open.size(); ++i) {
    ids[i] = registry->add(
        [&, i] {
          closed.push_back(static_cast<int>(i));
          registry->remove(ids[i]);
        },
        c.open[i].client == "newcomer" ? kNewcomer : c.open[i].client);
    registry->setActivity(ids[i], c.open[i].activity,
                          ConnectionRegistry::Clock::time_point{} + std::chrono::seconds(i));
  }

  Listener listener(io, log, registry, Listener::Options{"test", 2, c.overflow, {}});
  // A port the kernel says is free now.
  std::uint16_t port = 0;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  std::string error;
  ASSERT_TRUE(listener.listen(PortRange{port, port}, 0, error)) << error;
  EXPECT_EQ(listener.port(), port);
  std::vector<std::string> handed;
  std::vector<tcp::socket> kept;
  listener.start([&](tcp::socket socket, std::string client) {
    handed.push_back(std::move(client));
    kept.push_back(std::move(socket));
  });

  tcp::socket newcomer(io);
  newcomer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener.port()));
  io.run_one();  // the accept's completion: admission is decided there

  EXPECT_EQ(handed.size(), c.admitted ? 1u : 0u);
  if (c.admitted && !handed.empty()) {
    EXPECT_EQ(handed[0], kNewcomer);
  }
  EXPECT_EQ(closed, c.closedIndex < 0 ? std::vector<int>{} : std::vector<int>{c.closedIndex});
  if (!c.admitted && handed.empty()) {
    // Closed before anything was read or written.
    char byte = 0;
    boost::system::error_code ec;
    asio::read(newcomer, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  if (*c.logged != '\0') {
    EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines);
  } else {
    EXPECT_TRUE(log.lines.empty()) << ::testing::PrintToString(log.lines);
  }
  listener.stop();
  EXPECT_FALSE(listener.accepting());
}

constexpr auto kWaiting = Listener::Overflow::CloseWaiting;
constexpr auto kFair = Listener::Overflow::FairShare;

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperdListenerTest,
    ::testing::Values(
        OverflowCase{"BelowTheLimit", kWaiting, {{Activity::Busy, ""}}, true, -1, ""},
        OverflowCase{"FullTheLongestFinishedMakesRoom",
                     kWaiting,
                     {{Activity::Idle, ""}, {Activity::Finished, ""}},
                     true,
                     1,
                     ""},
        OverflowCase{"FullAllBusyGrowsToTwiceTheLimit",
                     kWaiting,
                     {{Activity::Busy, ""}, {Activity::Busy, ""}, {Activity::Busy, ""}},
                     true,
                     -1,
                     ""},
        OverflowCase{"PastTwiceTheLimitTheNewcomerIsClosed",
                     kWaiting,
                     {{Activity::Busy, ""}, {Activity::Busy, ""}, {Activity::Busy, ""}, {Activity::Busy, ""}},
                     false,
                     -1,
                     "test: 4 connections, all busy; closed a new one"},
        OverflowCase{"FairShareTheHogsOldestMakesRoom",
                     kFair,
                     {{Activity::Busy, "hog"}, {Activity::Busy, "hog"}},
                     true,
                     0,
                     ""},
        OverflowCase{"FairShareAClientAtItsShareIsClosed",
                     kFair,
                     {{Activity::Busy, "newcomer"}, {Activity::Busy, "newcomer"}},
                     false,
                     -1,
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw::helperd
