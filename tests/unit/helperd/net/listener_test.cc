#include "helperd/net/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// A log the loops' threads may write to at once.
class SharedLog final : public Log {
 public:
  void line(std::string_view text) override {
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Several event loops accept from the one socket: each connection is handed
// over on the thread of the loop whose socket it is, and once stop() has
// returned no loop holds the port any more, so that it can be bound again
// at once (the engine keeps its port across a stop and a start).
TEST(HelperdListenerLoopsTest, EachConnectionStaysOnItsLoopAndStopFreesThePort) {
  asio::io_context owner;  // the listener's own loop, not run here
  SharedLog log;
  auto registry = std::make_shared<ConnectionRegistry>();
  Listener listener(owner, log, registry, Listener::Options{"test", 100, Listener::Overflow::CloseWaiting, {}});
  std::uint16_t port = 0;  // one the kernel says is free now
  {
    tcp::acceptor probe(owner, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  std::string error;
  ASSERT_TRUE(listener.listen(PortRange{port, port}, 0, error)) << error;
  ASSERT_EQ(listener.port(), port);

  constexpr int kLoops = 2;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  for (int i = 0; i < kLoops; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*loops.back()));
  }
  for (auto& loop : loops) threads.emplace_back([&io = *loop] { io.run(); });

  std::mutex mutex;
  std::condition_variable handed;
  int count = 0;
  int onItsOwnThread = 0;
  std::vector<tcp::socket> kept;
  std::vector<Listener::Loop> accepting;
  for (auto& loop : loops) {
    accepting.push_back({loop.get(), [&, io = loop.get()](tcp::socket socket, std::string) {
                           // The socket is of this loop, and this is the loop's thread.
                           auto& context = asio::query(socket.get_executor(), asio::execution::context);
                           const bool own = &context == io && io->get_executor().running_in_this_thread();
                           const std::lock_guard lock(mutex);
                           ++count;
                           onItsOwnThread += own ? 1 : 0;
                           kept.push_back(std::move(socket));
                           handed.notify_all();
                         }});
  }
  listener.start(std::move(accepting));

  constexpr int kClients = 20;
  asio::io_context clientIo;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(clientIo).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(handed.wait_for(lock, std::chrono::seconds(10), [&] { return count == kClients; })) << count;
    EXPECT_EQ(onItsOwnThread, count);
  }

  listener.stop();
  EXPECT_FALSE(listener.accepting());
  EXPECT_EQ(listener.port(), 0);
  // Nothing listens there now, and the port is free for the next listener.
  tcp::socket late(clientIo);
  boost::system::error_code ec;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  Listener again(owner, log, registry, Listener::Options{"test", 100, Listener::Overflow::CloseWaiting, {}});
  EXPECT_EQ(again.listen(PortRange{port, port}, 0, error), port) << error;

  for (auto& guard : guards) guard.reset();
  for (auto& loop : loops) loop->stop();
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace vw::helperd
