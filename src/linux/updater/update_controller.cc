/*
 * Runs the update flow as a state machine over state_. start() and setAutomaticChecks() set a
 * timer through schedule(); that timer, or checkForUpdates(), calls beginCheck, whose result
 * arrives in checked(). checked() may call offer(), and the person's choice reaches chosen(),
 * which starts the download and then the install. Every asynchronous callback holds a weak copy of
 * alive_ and also checks state_ again. A callback that arrives after destruction, or after
 * cancelWork() returned to Idle, therefore does nothing. scheduleGeneration_ turns timers posted
 * earlier into no-ops.
 */
#include "linux/updater/update_controller.h"

#include <algorithm>
#include <utility>

namespace vw::updater {
namespace {

// Only a JSON boolean counts; a string or a number is treated as unset.
std::optional<bool> boolean(const std::optional<nlohmann::json>& value) {
  if (value && value->is_boolean()) return value->get<bool>();
  return std::nullopt;
}

}  // namespace

UpdateController::UpdateController(Services services, UpdateService& service, UpdatePrompts& prompts)
    : services_(services),
      service_(service),
      prompts_(prompts),
      alive_(std::make_shared<UpdateController*>(this)) {}

UpdateController::~UpdateController() {
  // alive_ is reset first, so weak copies held by pending callbacks no longer lock. Only a check
  // or a download is cancelled; an offer or an install is left as it is.
  alive_.reset();
  if (state_ == State::Checking || state_ == State::Downloading) service_.cancel();
}

std::string UpdateController::feedURL() const {
  // Only a web feed counts; the service refuses anything but https, and a
  // bundle without one (a development build) never checks.
  auto value = services_.bundle->infoValue(kFeedURLKey);
  if (!value || !value->is_string()) return {};
  std::string url = value->get<std::string>();
  return url.rfind("https://", 0) == 0 ? url : std::string();
}

Duration UpdateController::interval() const {
  auto value = services_.bundle->infoValue(kScheduledCheckIntervalKey);
  double s = kDefaultCheckIntervalSeconds;
  // A missing value, a value that is not a number, or a value below 1 second falls back to 86400.
  if (value && value->is_number() && value->get<double>() >= 1) s = value->get<double>();
  return seconds(s);
}

bool UpdateController::automaticChecksEnabled() const {
  // A boolean in the defaults overrides the bundle's. When neither holds a boolean, the answer is
  // false.
  if (auto answer = boolean(services_.defaults->object(kEnableAutomaticChecksKey))) return *answer;
  return boolean(services_.bundle->infoValue(kEnableAutomaticChecksKey)).value_or(false);
}

void UpdateController::start() {
  const bool launchedBefore = services_.defaults->boolValue(kHasLaunchedBeforeKey);
  // The first launch is recorded before the feed check, so it counts even in a build with no feed.
  if (!launchedBefore) services_.defaults->set(kHasLaunchedBeforeKey, true);
  if (!canCheck()) return;
  // This tests only whether either source holds a boolean, whatever its value, so a stored false
  // also counts as decided.
  const bool decided = boolean(services_.defaults->object(kEnableAutomaticChecksKey)) ||
                       boolean(services_.bundle->infoValue(kEnableAutomaticChecksKey));
  if (!decided) {
    // The first launch is for setting up; ask once the person came back.
    if (!launchedBefore || asking_) return;
    asking_ = true;
    std::weak_ptr<UpdateController*> alive = alive_;
    prompts_.askAutomaticChecks([alive](std::optional<bool> answer) {
      auto self = alive.lock();
      if (!self) return;
      (*self)->asking_ = false;
      if (answer) (*self)->setAutomaticChecks(*answer);
    });
    return;
  }
  if (automaticChecksEnabled()) schedule();
}

void UpdateController::setAutomaticChecks(bool enabled) {
  services_.defaults->set(kEnableAutomaticChecksKey, enabled);
  if (enabled && canCheck())
    schedule();
  else
    unschedule();
}

std::optional<Duration> UpdateController::nextCheckIn() const {
  if (!nextCheckAt_) return std::nullopt;
  // An overdue timer reports zero rather than a negative time.
  return std::max(Duration::zero(), *nextCheckAt_ - services_.clock->now());
}

void UpdateController::schedule() {
  // The wait is measured from the last check, wherever it ran; a stored time
  // in the future (the clock was set back) counts as now.
  const Duration every = interval();
  Duration wait = Duration::zero();
  auto last = services_.defaults->object(kLastCheckTimeKey);
  if (last && last->is_number()) {
    const double since = services_.clock->secondsSince1970() - last->get<double>();
    // For example, with an interval of 86400 and a check 3600 s ago, the wait is 82800. With the
    // last check two days ago, or no stored time, the wait is 0, and the check is posted at once.
    if (since >= 0) wait = std::max(Duration::zero(), every - seconds(since));
  }
  // Only the latest schedule() fires; any earlier posted task sees a different generation and
  // returns.
  const std::uint64_t generation = ++scheduleGeneration_;
  nextCheckAt_ = services_.clock->now() + wait;
  std::weak_ptr<UpdateController*> alive = alive_;
  services_.executor->postAfter(Queue::Main, wait, [alive, generation] {
    auto self = alive.lock();
    if (!self || (*self)->scheduleGeneration_ != generation) return;
    UpdateController& me = **self;
    me.nextCheckAt_.reset();
    if (me.state_ == State::Idle) {
      me.beginCheck(false);
    } else {
      // Busy with an offer or a download: look again one interval on.
      me.services_.defaults->set(kLastCheckTimeKey, me.services_.clock->secondsSince1970());
      me.schedule();
    }
  });
}

void UpdateController::unschedule() {
  // The posted task stays queued but returns, because the generation no longer matches.
  ++scheduleGeneration_;
  nextCheckAt_.reset();
}

void UpdateController::checkForUpdates() {
  if (!canCheck()) {
    prompts_.showFailure("Veldway cannot check for updates.",
                         "This copy of Veldway was built without an update feed (an https:// address "
                         "under SUFeedURL in its Info.plist).");
    return;
  }
  if (state_ == State::Checking) {
    // An automatic check is already under way: let the person see it.
    if (!manual_) {
      // This turns the running automatic check into a manual one, so its result, up to date or
      // failure, is shown.
      manual_ = true;
      std::weak_ptr<UpdateController*> alive = alive_;
      prompts_.showChecking([alive] {
        if (auto self = alive.lock()) (*self)->cancelWork();
      });
    }
    return;
  }
  // An offer, a download or an install is on screen already.
  if (state_ != State::Idle) return;
  beginCheck(true);
}

void UpdateController::beginCheck(bool manual) {
  state_ = State::Checking;
  manual_ = manual;
  // The time is stamped when the check starts, not when it succeeds, so a failed check also delays
  // the next one. Rescheduling here puts the next automatic check one interval after this one,
  // whether it was manual or automatic.
  services_.defaults->set(kLastCheckTimeKey, services_.clock->secondsSince1970());
  if (automaticChecksEnabled()) schedule();
  std::weak_ptr<UpdateController*> alive = alive_;
  if (manual) {
    prompts_.showChecking([alive] {
      if (auto self = alive.lock()) (*self)->cancelWork();
    });
  }
  service_.check([alive](std::optional<UpdateOffer> offer, std::string error) {
    if (auto self = alive.lock()) (*self)->checked(std::move(offer), error);
  });
}

void UpdateController::checked(std::optional<UpdateOffer> found, const std::string& error) {
  // A result is ignored once cancelWork() has moved the state off Checking.
  if (state_ != State::Checking) return;
  const bool manual = manual_;
  // The state goes back to Idle before any prompt, so calls made while a message is shown find the
  // controller idle.
  state_ = State::Idle;
  manual_ = false;
  if (manual) prompts_.closeProgress();
  if (!error.empty()) {
    services_.log->line("Updater: could not check for updates: " + error);
    if (manual) prompts_.showFailure("Veldway could not check for updates.", error);
    return;
  }
  if (!found) {
    if (manual) prompts_.showUpToDate(services_.bundle->shortVersion());
    return;
  }
  // A skipped version stays quiet unless the person asked: then they see
  // what there is, so a skip made by mistake can be undone.
  if (!manual && services_.defaults->string(kSkippedVersionKey) == found->version) return;
  offer(*found);
}

void UpdateController::offer(const UpdateOffer& found) {
  state_ = State::Offering;
  std::weak_ptr<UpdateController*> alive = alive_;
  prompts_.showOffer(found, services_.bundle->shortVersion(),
                     [alive, found](UpdatePrompts::OfferChoice choice) {
                       if (auto self = alive.lock()) (*self)->chosen(found, choice);
                     });
}

void UpdateController::chosen(const UpdateOffer& found, UpdatePrompts::OfferChoice choice) {
  // A choice that arrives after the state has moved on is ignored. RemindLater and Skip both
  // return to Idle; only Skip stores anything.
  if (state_ != State::Offering) return;
  switch (choice) {
    case UpdatePrompts::OfferChoice::RemindLater:
      state_ = State::Idle;
      return;
    case UpdatePrompts::OfferChoice::Skip:
      services_.defaults->set(kSkippedVersionKey, found.version);
      state_ = State::Idle;
      return;
    case UpdatePrompts::OfferChoice::Install:
      break;
  }
  state_ = State::Downloading;
  std::weak_ptr<UpdateController*> alive = alive_;
  prompts_.showDownloadStarted(found, [alive] {
    if (auto self = alive.lock()) (*self)->cancelWork();
  });
  service_.download(
      found,
      [alive](UpdateProgress progress) {
        auto self = alive.lock();
        // Progress that arrives after a cancel never reaches the prompts.
        if (self && (*self)->state_ == State::Downloading) (*self)->prompts_.showDownloadProgress(progress);
      },
      [alive, found](std::optional<std::filesystem::path> bundle, std::string error) {
        auto self = alive.lock();
        // After cancelWork() the state is Idle, so a late completion is dropped.
        if (!self || (*self)->state_ != State::Downloading) return;
        UpdateController& me = **self;
        if (!bundle) {
          me.state_ = State::Idle;
          me.prompts_.closeProgress();
          me.services_.log->line("Updater: could not download " + found.shortVersion + ": " + error);
          me.prompts_.showFailure("The update could not be downloaded.", error);
          return;
        }
        me.state_ = State::Installing;
        me.prompts_.showInstalling(found);
        // The service calls this only when the install did not happen; the controller then returns
        // to Idle and shows the error.
        me.service_.install(found, *bundle, [alive, found](std::string installError) {
          auto again = alive.lock();
          if (!again) return;
          UpdateController& ctl = **again;
          ctl.state_ = State::Idle;
          ctl.prompts_.closeProgress();
          ctl.prompts_.showFailure("The update could not be installed.", installError);
        });
      });
}

void UpdateController::cancelWork() {
  // This does nothing while an offer is on screen or an install is running; only checks and
  // downloads can be stopped.
  if (state_ != State::Checking && state_ != State::Downloading) return;
  service_.cancel();
  state_ = State::Idle;
  manual_ = false;
  prompts_.closeProgress();
}

}  // namespace vw::updater
