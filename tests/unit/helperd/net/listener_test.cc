#include "helperd/net/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <atomic>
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

// A listener whose connections are accepted on two event loops, each run by
// a thread of its own; the listener's own loop is not run. The threads end
// with the fixture, whatever the test did.
class HelperdListenerLoopsTest : public ::testing::Test {
 protected:
  static constexpr int kLoops = 2;

  void SetUp() override {
    // A port the kernel says is free now.
    tcp::acceptor probe(owner_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = probe.local_endpoint().port();
    probe.close();
    std::string error;
    ASSERT_TRUE(listener_.listen(PortRange{port_, port_}, 0, error)) << error;
    ASSERT_EQ(listener_.port(), port_);
    for (int i = 0; i < kLoops; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      guards_.push_back(asio::make_work_guard(*loops_.back()));
    }
    for (auto& loop : loops_) threads_.emplace_back([&io = *loop] { io.run(); });
  }

  void TearDown() override {
    listener_.stop();
    for (auto& guard : guards_) guard.reset();
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) thread.join();
  }

  // Starts accepting on every loop: each connection is counted, and kept.
  void start(Listener::Failed failed = {}) {
    std::vector<Listener::Loop> accepting;
    for (auto& loop : loops_) {
      accepting.push_back({loop.get(), [this, io = loop.get()](tcp::socket socket, std::string) {
                             // The socket is of this loop, and this is the loop's thread.
                             auto& context = asio::query(socket.get_executor(), asio::execution::context);
                             const bool own = &context == io && io->get_executor().running_in_this_thread();
                             const std::lock_guard lock(mutex_);
                             ++handed_;
                             onItsOwnThread_ += own ? 1 : 0;
                             kept_.push_back(std::move(socket));
                             changed_.notify_all();
                           }});
    }
    listener_.start(std::move(accepting), std::move(failed));
  }

  tcp::endpoint address() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

  asio::io_context owner_;
  SharedLog log_;
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  Listener listener_{owner_, log_, registry_, Listener::Options{"test", 100, Listener::Overflow::CloseWaiting, {}}};
  std::uint16_t port_ = 0;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;

  std::mutex mutex_;
  std::condition_variable changed_;
  int handed_ = 0;
  int onItsOwnThread_ = 0;
  std::vector<tcp::socket> kept_;
};

// Each connection is handed over on the thread of the loop whose socket it
// is, and once stop() has returned no loop holds the port any more, so that
// it can be bound again at once (the engine keeps its port across a stop
// and a start).
TEST_F(HelperdListenerLoopsTest, EachConnectionStaysOnItsLoopAndStopFreesThePort) {
  start();
  constexpr int kClients = 20;
  asio::io_context clientIo;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back(clientIo).connect(address());
  {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return handed_ == kClients; }))
        << handed_;
    EXPECT_EQ(onItsOwnThread_, handed_);
  }

  listener_.stop();
  EXPECT_FALSE(listener_.accepting());
  EXPECT_EQ(listener_.port(), 0);
  // Nothing listens there now, and the port is free for the next listener.
  tcp::socket late(clientIo);
  boost::system::error_code ec;
  late.connect(address(), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  Listener again(owner_, log_, registry_, Listener::Options{"test", 100, Listener::Overflow::CloseWaiting, {}});
  std::string error;
  EXPECT_EQ(again.listen(PortRange{port_, port_}, 0, error), port_) << error;
}

// A listening socket that stops listening under the loops ends accepting on
// all of them, and the server hears of it once.
TEST_F(HelperdListenerLoopsTest, AListenerLostUnderItsLoopsIsReportedOnce) {
  std::atomic<int> reports{0};
  std::string why;
  start([&](const std::string& reason) {
    const std::lock_guard lock(mutex_);
    why = reason;
    ++reports;
    changed_.notify_all();
  });
  // The loops' descriptors share the one listening socket: find one of them.
  int listening = -1;
  for (int fd = 3; fd < 1024 && listening < 0; ++fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    int accepts = 0;
    socklen_t size = sizeof accepts;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port_ && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepts, &size) == 0 &&
        accepts == 1) {
      listening = fd;
    }
  }
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::shutdown(listening, SHUT_RD), 0);
  {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reports > 0; }));
    EXPECT_FALSE(why.empty());
  }
  EXPECT_FALSE(listener_.accepting());
  listener_.stop();
  EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace vw::helperd
