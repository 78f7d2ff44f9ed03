#include "core/app/app_delegate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vw {
namespace {

struct RecordingUpdater : UpdaterFactory, UpdaterDelegate {
  explicit RecordingUpdater(std::vector<std::string>& calls) : calls(calls) {}
  UpdaterControllerPtr startUpdater(UpdaterDelegate& delegate) override {
    calls.push_back("startUpdater");
    EXPECT_EQ(&delegate, static_cast<UpdaterDelegate*>(this));
    return std::make_unique<UpdaterController>();
  }
  void willInstallUpdate() override {}
  std::vector<std::string>& calls;
};

TEST(AppDelegateTest, RunsTheFourLaunchStepsInTheirFixedOrder) {
  std::vector<std::string> calls;
  RecordingUpdater updater(calls);
  AppDelegate* self = nullptr;
  AppDelegate delegate({
      [&] {
        calls.push_back("ensureRegistered");
        EXPECT_EQ(self->updaterController(), nullptr);
      },
      [&] { calls.push_back("offerIfNeeded"); },
      [&] {
        calls.push_back("reopenIfFlagged");
        // The browser is reopened before any updater exists.
        EXPECT_EQ(self->updaterController(), nullptr);
      },
      &updater,
      &updater,
  });
  self = &delegate;
  EXPECT_EQ(delegate.updaterController(), nullptr);
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(calls, (std::vector<std::string>{"ensureRegistered", "offerIfNeeded", "reopenIfFlagged",
                                             "startUpdater"}));
  EXPECT_NE(delegate.updaterController(), nullptr);
  EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed());
}

}  // namespace
}  // namespace vw
