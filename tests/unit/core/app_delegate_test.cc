/*
 * Tests AppDelegate's launch order and the checks on its LaunchSteps. One recording object serves
 * as both updater factory and updater delegate and appends to a shared call list. That list shows
 * the three launch callbacks running in order, with the updater started last and given that same
 * delegate. A constructor given a step left empty must throw, naming the step.
 */
#include "core/app/app_delegate.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vw {
namespace {

struct RecordingUpdater : UpdaterFactory, UpdaterDelegate {
  explicit RecordingUpdater(std::vector<std::string>& calls) : calls(calls) {}
  UpdaterControllerPtr startUpdater(UpdaterDelegate& delegate) override {
    calls.push_back("startUpdater");
    // The delegate handed in must be the one placed in LaunchSteps, which here is this same
    // object.
    EXPECT_EQ(&delegate, static_cast<UpdaterDelegate*>(this));
    return std::make_unique<UpdaterController>();
  }
  void willInstallUpdate() override {}
  void didAbortWithError(const std::string&) override {}
  std::vector<std::string>& calls;
};

TEST(AppDelegateTest, RunsTheFourLaunchStepsInTheirFixedOrder) {
  std::vector<std::string> calls;
  RecordingUpdater updater(calls);
  // The callbacks read the delegate through self, which is set only after construction. This works
  // because no callback runs before applicationDidFinishLaunching.
  AppDelegate* self = nullptr;
  AppDelegate delegate({
      [&] {
        calls.push_back("ensureRegistered");
        // Registration runs while no updater exists yet.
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

// A step the composition root forgot to bind is refused when the delegate is
// made, naming the step, instead of quietly leaving it out of every launch.
TEST(AppDelegateTest, RefusesLaunchStepsWithAStepMissing) {
  std::vector<std::string> calls;
  RecordingUpdater updater(calls);
  // Builds a fresh complete set for each case, because each case removes one step and the set is
  // then moved into the constructor.
  const auto complete = [&] { return AppDelegate::LaunchSteps{[] {}, [] {}, [] {}, &updater, &updater}; };
  const struct {
    const char* step;
    std::function<void(AppDelegate::LaunchSteps&)> remove;
  } cases[] = {
      {"ensureRegistered", [](auto& s) { s.ensureRegistered = nullptr; }},
      {"offerIfNeeded", [](auto& s) { s.offerIfNeeded = nullptr; }},
      {"reopenIfFlagged", [](auto& s) { s.reopenIfFlagged = nullptr; }},
      {"updaterFactory", [](auto& s) { s.updaterFactory = nullptr; }},
      {"updaterDelegate", [](auto& s) { s.updaterDelegate = nullptr; }},
  };
  for (const auto& c : cases) {
    auto steps = complete();
    c.remove(steps);
    try {
      AppDelegate delegate(std::move(steps));
      // Reached only if the constructor accepted the incomplete set.
      ADD_FAILURE() << "accepted launch steps without " << c.step;
    } catch (const std::invalid_argument& e) {
      // The message must name the exact step, for example "AppDelegate: launch step not wired:
      // offerIfNeeded".
      EXPECT_EQ(std::string(e.what()), std::string("AppDelegate: launch step not wired: ") + c.step);
    }
  }
  // A complete set is accepted, and constructing alone never starts the updater, so the call list
  // stays empty.
  EXPECT_NO_THROW(AppDelegate delegate(complete()));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace vw
