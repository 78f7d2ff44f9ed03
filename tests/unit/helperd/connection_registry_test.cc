#include "helperd/connection_registry.h"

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
    ids[i] = registry.add([&, i] {
      closed.push_back(i + 1);
      registry.remove(ids[i]);
    });
  }
  const auto idle = ids[0];
  const auto busy = ids[1];  // ids[2] has no deadline: only stop() closes it
  registry.setDeadline(idle, t0 + seconds(30));
  registry.setDeadline(busy, t0 + seconds(15));

  registry.closeExpired(t0 + seconds(14));
  EXPECT_TRUE(closed.empty());
  registry.setDeadline(busy, t0 + seconds(45));  // it made progress: a new deadline
  registry.closeExpired(t0 + seconds(30));
  EXPECT_EQ(closed, std::vector<int>{1});
  registry.closeExpired(t0 + seconds(31));
  EXPECT_EQ(closed, std::vector<int>{1});
  EXPECT_EQ(registry.size(), 2u);

  registry.closeAll();
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(registry.size(), 0u);
}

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

}  // namespace
}  // namespace vw::helperd
