#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "linux/updater/update_prompts.h"
#include "linux/updater/update_service.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/executor.h"
#include "platform/log.h"
#include "platform/user_defaults.h"

namespace vw::updater {

// Decides when to look for updates and what the person is asked, over an
// UpdateService that does the fetching and installing.
//
//  - Nothing happens unless the bundle's Info.plist names an https:// feed
//    under "SUFeedURL" (development builds have none).
//  - Whether to check automatically is "SUEnableAutomaticChecks": the
//    person's answer in the defaults, else the Info.plist's value, else the
//    person is asked on the second launch (the first one only records
//    "SUHasLaunchedBefore"). A question closed without an answer is asked
//    again at the next launch.
//  - Automatic checks run every "SUScheduledCheckInterval" seconds (Info.plist,
//    one day when absent), and at launch when one is due: the time of the
//    last check is kept in the defaults ("SULastCheckTime", seconds since
//    1970), so the interval spans restarts.
//  - A version the person skipped ("SUSkippedVersion") is not offered by an
//    automatic check; "Remind Me Later" stores nothing, so the next check
//    offers it again. A check the person asked for shows any newer version,
//    says "up to date" when there is none, and explains a failure; a failed
//    automatic check is only logged.
//
// Main thread only; all waiting is on the executor and the clock.
class UpdateController {
 public:
  struct Services {
    Executor* executor = nullptr;
    Clock* clock = nullptr;
    UserDefaults* defaults = nullptr;
    Bundle* bundle = nullptr;
    Log* log = nullptr;
  };

  UpdateController(Services services, UpdateService& service, UpdatePrompts& prompts);
  // Stops the schedule and cancels a check or download in flight.
  ~UpdateController();
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;

  // At launch: counts the launch, asks the question when it is time, and
  // starts the schedule (a due check runs right after, on the main queue).
  void start();
  // "Check for Updates…": shows what it finds, also when it is nothing.
  void checkForUpdates();

  bool canCheck() const { return !feedURL().empty(); }
  bool automaticChecksEnabled() const;
  // The person's choice, kept in the defaults; starts or stops the schedule.
  void setAutomaticChecks(bool enabled);
  // Time until the next automatic check; nothing when none is scheduled.
  std::optional<Duration> nextCheckIn() const;

  static constexpr const char* kFeedURLKey = "SUFeedURL";
  static constexpr const char* kEnableAutomaticChecksKey = "SUEnableAutomaticChecks";
  static constexpr const char* kScheduledCheckIntervalKey = "SUScheduledCheckInterval";
  static constexpr const char* kHasLaunchedBeforeKey = "SUHasLaunchedBefore";
  static constexpr const char* kLastCheckTimeKey = "SULastCheckTime";
  static constexpr const char* kSkippedVersionKey = "SUSkippedVersion";
  static constexpr double kDefaultCheckIntervalSeconds = 86400;

 private:
  enum class State { Idle, Checking, Offering, Downloading, Installing };

  std::string feedURL() const;
  Duration interval() const;
  void schedule();
  void unschedule();
  void beginCheck(bool manual);
  void checked(std::optional<UpdateOffer> offer, const std::string& error);
  void offer(const UpdateOffer& offer);
  void chosen(const UpdateOffer& offer, UpdatePrompts::OfferChoice choice);
  void cancelWork();

  Services services_;
  UpdateService& service_;
  UpdatePrompts& prompts_;
  State state_ = State::Idle;
  bool manual_ = false;  // the running check was asked for by the person
  bool asking_ = false;  // the automatic-checks question is on screen
  std::uint64_t scheduleGeneration_ = 0;
  std::optional<MonoTime> nextCheckAt_;
  // Posted tasks and service callbacks hold a weak copy: they do nothing
  // once the controller is gone.
  std::shared_ptr<UpdateController*> alive_;
};

}  // namespace vw::updater
