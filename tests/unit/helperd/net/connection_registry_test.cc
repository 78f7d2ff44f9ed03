/*
 * Tests ConnectionRegistry on its own, with no sockets. add() takes a close callback and returns
 * an Id. Closing only calls that callback, and an entry leaves the registry only when remove() is
 * called, often from inside the callback itself. Deadlines drive closeExpired(), closeAll() closes
 * everything, and evictOne() picks one connection to make room by activity and age.
 */
#include "helperd/net/connection_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vw::helperd {
namespace {

using std::chrono::seconds;
using Clock = ConnectionRegistry::Clock;

TEST(HelperdConnectionRegistryTest, SweepClosesOnlyConnectionsPastTheirDeadline) {
  ConnectionRegistry registry;
  std::vector<int> closed;
  const auto t0 = Clock::time_point{} + seconds(100);
  ConnectionRegistry::Id ids[3] = {};
  // Each connection ends (and leaves the registry) when closed.
  for (int i = 0; i < 3; ++i) {
    // Each callback removes its own entry, as a real connection does once it has closed.
    ids[i] = registry.add([&, i] {
      closed.push_back(i + 1);
      registry.remove(ids[i]);
    });
  }
  const auto idle = ids[0];
  const auto busy = ids[1];  // ids[2] has no deadline: only stop() closes it
  registry.setDeadline(idle, t0 + seconds(30));
  registry.setDeadline(busy, t0 + seconds(15));

  // Nothing is due yet: the earliest deadline is t0+15.
  registry.closeExpired(t0 + seconds(14));
  EXPECT_TRUE(closed.empty());
  // With busy pushed to t0+45, the sweep at t0+30 closes only idle. Its deadline equals the sweep
  // time, so a deadline that has been reached counts as expired.
  registry.setDeadline(busy, t0 + seconds(45));  // it made progress: a new deadline
  registry.closeExpired(t0 + seconds(30));
  EXPECT_EQ(closed, std::vector<int>{1});
  // Idle has already removed itself, so it is not closed a second time.
  registry.closeExpired(t0 + seconds(31));
  EXPECT_EQ(closed, std::vector<int>{1});
  EXPECT_EQ(registry.size(), 2u);

  registry.closeAll();
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(registry.size(), 0u);
}

// Closing the first connection removes the second as well; closeAll() must cope with entries that
// disappear while it walks the registry.
TEST(HelperdConnectionRegistryTest, ConnectionsThatEndWhileClosingAreFine) {
  ConnectionRegistry registry;
  ConnectionRegistry::Id first = 0;
  ConnectionRegistry::Id second = 0;
  // Closing one ends both at once, as a tunnel's two sides do.
  first = registry.add([&] {
    registry.remove(first);
    registry.remove(second);
  });
  second = registry.add([&] { registry.remove(second); });
  registry.closeAll();
  EXPECT_EQ(registry.size(), 0u);
}

TEST(HelperdConnectionRegistryTest, MakingRoomClosesTheLongestWaitingFinishedThenIdleNeverBusy) {
  using Activity = ConnectionRegistry::Activity;
  const auto t0 = Clock::time_point{} + seconds(100);
  struct Conn {
    Activity activity;
    int sinceSeconds;
  };
  // Closing a connection does not remove it at once (its pending operations
  // end later), so each is picked once only.
  const std::vector<Conn> conns = {
      {Activity::Busy, 0}, {Activity::Idle, 5},     {Activity::Finished, 8},
      {Activity::Idle, 2}, {Activity::Finished, 3}, {Activity::Busy, 1},
  };
  ConnectionRegistry registry;
  std::vector<int> closed;
  for (int i = 0; i < static_cast<int>(conns.size()); ++i) {
    const auto id = registry.add([&closed, i] { closed.push_back(i); });
    registry.setActivity(id, conns[i].activity, t0 + seconds(conns[i].sinceSeconds));
  }
  // evictOne() returns false once only busy connections, or connections it already picked, remain.
  while (registry.evictOne()) {
  }
  // Finished connections go first, the oldest first: index 4 (t0+3) then index 2 (t0+8). Then the
  // idle ones: index 3 (t0+2) then index 1 (t0+5). The busy ones, 0 and 5, are never picked.
  EXPECT_EQ(closed, (std::vector<int>{4, 2, 3, 1}));
  // The callbacks here never call remove(), so all six entries are still there.
  EXPECT_EQ(registry.size(), conns.size());
}

TEST(HelperdConnectionRegistryTest, AConnectionThatBecameBusyAgainIsSpared) {
  using Activity = ConnectionRegistry::Activity;
  const auto t0 = Clock::time_point{} + seconds(100);
  ConnectionRegistry registry;
  std::vector<int> closed;
  const auto a = registry.add([&] { closed.push_back(1); });
  const auto b = registry.add([&] { closed.push_back(2); });
  registry.setActivity(a, Activity::Idle, t0);
  registry.setActivity(b, Activity::Idle, t0 + seconds(1));
  // Now busy, a is skipped, so the only eviction closes b.
  registry.setActivity(a, Activity::Busy, t0 + seconds(2));  // its next request arrived
  EXPECT_TRUE(registry.evictOne());
  EXPECT_FALSE(registry.evictOne());
  EXPECT_EQ(closed, std::vector<int>{2});
}

}  // namespace
}  // namespace vw::helperd
