// When the updater checks and what the person sees, over a fake service and
// fake windows, in virtual time.
#include "linux/updater/update_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_bundle.h"
#include "support/fake_update_service.h"
#include "support/fakes.h"
#include "support/virtual_time.h"

namespace vw::test {
namespace {

using namespace std::chrono_literals;
using updater::UpdateController;
using updater::UpdateOffer;
using updater::UpdatePrompts;
using Choice = UpdatePrompts::OfferChoice;

// An https address. The launch and manual-check rows expect no question and no check when the feed
// is missing, empty or plain http.
constexpr const char* kFeed = "https://updates.example/appcast.xml";

UpdateOffer offerOf(const std::string& version) {
  UpdateOffer offer;
  offer.title = "Veldway " + version;
  offer.version = version;
  offer.shortVersion = version;
  offer.releaseNotesHtml = "<p>Fixes</p>";
  offer.archiveUrl = "https://updates.example/Veldway-" + version + ".tar.xz";
  offer.length = 1000;
  return offer;
}

// Records what the person would see, and keeps the answers to give.
class FakePrompts : public UpdatePrompts {
 public:
  // Only the latest callback is kept, so a second question replaces an unanswered first one.
  void askAutomaticChecks(std::function<void(std::optional<bool>)> answered) override {
    shown.push_back("question");
    answer_ = std::move(answered);
  }
  // Checking and download progress share cancel_, so cancel() acts on whichever of the two was
  // shown last.
  void showChecking(std::function<void()> cancel) override {
    shown.push_back("checking");
    cancel_ = std::move(cancel);
  }
  void showOffer(const UpdateOffer& offer, const std::string& running,
                 std::function<void(Choice)> chosen) override {
    shown.push_back("offer " + offer.version + " over " + running);
    choose_ = std::move(chosen);
  }
  void showDownloadStarted(const UpdateOffer& offer, std::function<void()> cancel) override {
    shown.push_back("downloading " + offer.version);
    cancel_ = std::move(cancel);
  }
  void showDownloadProgress(const updater::UpdateProgress& p) override {
    shown.push_back("progress " + std::to_string(p.received) + "/" + std::to_string(p.total));
  }
  void showInstalling(const UpdateOffer& offer) override { shown.push_back("installing " + offer.version); }
  void closeProgress() override { shown.push_back("close progress"); }
  void showUpToDate(const std::string& running) override { shown.push_back("up to date " + running); }
  void showFailure(const std::string& message, const std::string& detail) override {
    shown.push_back("failure: " + message + " / " + detail);
  }

  // The callback is moved out and cleared before it is called, so each question is answered at
  // most once. If the answer leads to a new question, the new callback is stored rather than
  // wiped. ASSERT_TRUE returns early when nothing was asked.
  void answer(std::optional<bool> a) {
    auto f = std::move(answer_);
    answer_ = nullptr;
    ASSERT_TRUE(f) << "no question on screen";
    f(a);
  }
  // Follows the same once-only rule as answer(), for the offer's callback.
  void choose(Choice c) {
    auto f = std::move(choose_);
    choose_ = nullptr;
    ASSERT_TRUE(f) << "no offer on screen";
    f(c);
  }
  // Unlike answer() and choose(), the callback is kept, so pressing cancel again reaches the same
  // handler.
  void cancel() {
    ASSERT_TRUE(cancel_) << "nothing to cancel";
    cancel_();
  }
  // What was shown since the last call.
  std::vector<std::string> take() { return std::exchange(shown, {}); }

  // Public so a test can read it directly; take() empties it between steps.
  std::vector<std::string> shown;

 private:
  std::function<void(std::optional<bool>)> answer_;
  std::function<void(Choice)> choose_;
  std::function<void()> cancel_;
};

// The fakes live for the whole test while only the controller is replaced, so defaults written in
// one launch are read by the next.
class UpdateControllerTest : public ::testing::Test {
 protected:
  // The bundle's 1.0.0 is the running version in every "over" and "up to date" record. Setting the
  // feed here gives every test a usable feed unless it overrides it.
  UpdateControllerTest() : bundle_("/Applications/Veldway.app", "1.0.0") {
    bundle_.setInfo("SUFeedURL", kFeed);
  }

  // One launch of the application: a new controller over the same defaults.
  UpdateController& launch() {
    // The old controller is destroyed before the new one is built, so its teardown (which cancels
    // a download, per QuittingDuringADownloadCancelsIt) is finished before the next start().
    controller_.reset();
    // The same VirtualTime fills both of the first two service slots, so runUntilIdle and
    // fastForwardBy drive everything time-related in the controller.
    controller_ = std::make_unique<UpdateController>(
        UpdateController::Services{&time_, &time_, &defaults_, &bundle_, &log_}, service_, prompts_);
    // Per NeverCheckedChecksAtLaunch, start() itself sends no check; due work waits for the time
    // fake to run.
    controller_->start();
    return *controller_;
  }
  // Launches that have answered the question with yes, the last check `ago`.
  UpdateController& launchChecking(Duration ago) {
    // These three defaults skip the question. SULastCheckTime is in seconds since 1970, so ago =
    // 25h stores now − 90000, which with the default one-day interval makes the first check
    // overdue.
    defaults_.set("SUHasLaunchedBefore", true);
    defaults_.set("SUEnableAutomaticChecks", true);
    defaults_.set("SULastCheckTime", time_.secondsSince1970() - toSeconds(ago));
    return launch();
  }
  // Runs what is due now and says whether a check went to the service.
  bool checkedNow() {
    // checking() reports a check still open at the service, so callers ask before calling
    // finishCheck.
    time_.runUntilIdle();
    const bool checking = service_.checking();
    return checking;
  }
  // Counts every check ever sent, finished or not, so schedules can be asserted by totals.
  size_t checks() const { return std::count(service_.calls.begin(), service_.calls.end(), "check"); }

  VirtualTime time_;
  InMemoryDefaults defaults_;
  FakeBundle bundle_;
  RecordingLog log_;
  FakeUpdateService service_;
  FakePrompts prompts_;
  // Declared last and so destroyed first, before the fakes it points into.
  std::unique_ptr<UpdateController> controller_;
};

// Whether a launch asks the question and whether it checks at once.
struct LaunchCase {
  const char* name;
  std::optional<nlohmann::json> feed;  // Info.plist SUFeedURL
  std::optional<bool> infoAutomatic;   // Info.plist SUEnableAutomaticChecks
  std::optional<bool> personsAnswer;   // defaults SUEnableAutomaticChecks
  // Sets SUHasLaunchedBefore beforehand; false means the launch under test is the very first.
  bool launchedBefore;
  bool asks;
  bool checks;
};

class LaunchTest : public UpdateControllerTest, public ::testing::WithParamInterface<LaunchCase> {};

// Each row sets only the values it names, so the fixture's fresh defaults and bundle stand for
// "absent".
TEST_P(LaunchTest, AsksAndChecksAsDecided) {
  const LaunchCase& c = GetParam();
  bundle_.setInfo("SUFeedURL", c.feed);
  if (c.infoAutomatic) bundle_.setInfo("SUEnableAutomaticChecks", *c.infoAutomatic);
  if (c.personsAnswer) defaults_.set("SUEnableAutomaticChecks", *c.personsAnswer);
  if (c.launchedBefore) defaults_.set("SUHasLaunchedBefore", true);
  launch();
  EXPECT_EQ(checkedNow(), c.checks);
  EXPECT_EQ(prompts_.take(), c.asks ? std::vector<std::string>{"question"} : std::vector<std::string>{});
  // Even a first launch that neither asks nor checks must record itself, or the next launch would
  // not ask.
  EXPECT_TRUE(defaults_.boolValue("SUHasLaunchedBefore")) << "every launch counts";
}

// The first launch only counts, and the second asks unless a choice already exists.
// SUEnableAutomaticChecks in the bundle decides without asking, but a stored answer beats it. A
// feed must be a non-empty https address.
INSTANTIATE_TEST_SUITE_P(
    Launches, LaunchTest,
    ::testing::Values(
        LaunchCase{"FirstLaunchOnlyCounts", kFeed, {}, {}, false, false, false},
        LaunchCase{"SecondLaunchAsks", kFeed, {}, {}, true, true, false},
        LaunchCase{"AnsweredYesChecks", kFeed, {}, true, true, false, true},
        LaunchCase{"AnsweredNoStaysQuiet", kFeed, {}, false, true, false, false},
        LaunchCase{"BundleSaysYes", kFeed, true, {}, false, false, true},
        LaunchCase{"BundleSaysNo", kFeed, false, {}, true, false, false},
        LaunchCase{"AnswerOverridesBundle", kFeed, true, false, true, false, false},
        LaunchCase{"NoFeedNeverAsks", std::nullopt, {}, {}, true, false, false},
        LaunchCase{"PlainHttpFeedIsNoFeed", "http://updates.example/a.xml", {}, {}, true, false, false},
        LaunchCase{"EmptyFeedIsNoFeed", "", {}, true, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks three launches through one shared set of defaults: counted, asked and answered yes, then
// quiet.
TEST_F(UpdateControllerTest, TheQuestionIsAskedOnceAndItsAnswerKept) {
  launch();  // first launch
  launch();  // second: asks
  EXPECT_EQ(prompts_.take(), std::vector<std::string>{"question"});
  prompts_.answer(true);
  EXPECT_EQ(defaults_.object("SUEnableAutomaticChecks"), nlohmann::json(true));
  EXPECT_TRUE(checkedNow()) << "the first check runs right after a yes";
  // finishCheck(nullopt) with no error stands for a feed with nothing newer.
  service_.finishCheck(std::nullopt);
  launch();  // third: not asked again
  time_.runUntilIdle();
  EXPECT_EQ(prompts_.take(), std::vector<std::string>{}) << "an automatic check finding nothing is silent";
}

// An answer of nullopt means the question was dismissed; nothing is stored, so the following
// launch asks again.
TEST_F(UpdateControllerTest, AQuestionClosedWithoutAnAnswerIsAskedAtTheNextLaunch) {
  defaults_.set("SUHasLaunchedBefore", true);
  launch();
  prompts_.answer(std::nullopt);
  EXPECT_FALSE(defaults_.has("SUEnableAutomaticChecks"));
  EXPECT_FALSE(checkedNow());
  launch();
  EXPECT_EQ(prompts_.take(), (std::vector<std::string>{"question", "question"}));
}

TEST_F(UpdateControllerTest, NoMeansNoChecksEvenDaysLater) {
  defaults_.set("SUHasLaunchedBefore", true);
  launch();
  prompts_.answer(false);
  // Ten days is far past the one-day default, so any schedule would have fired.
  time_.fastForwardBy(std::chrono::hours(24 * 10));
  EXPECT_EQ(checks(), 0u);
  // With checks off, the controller reports no next check at all.
  EXPECT_EQ(controller_->nextCheckIn(), std::nullopt);
}

// When the first check of a launch runs, from the stored time of the last
// one and the interval.
struct DueCase {
  // lastCheckAgo may be negative for a stored time in the future; firstCheckIn of 0s means "at
  // launch".
  const char* name;
  std::optional<double> interval;  // Info.plist SUScheduledCheckInterval
  Duration lastCheckAgo;
  Duration firstCheckIn;
};

class DueTest : public UpdateControllerTest, public ::testing::WithParamInterface<DueCase> {};

TEST_P(DueTest, FirstCheckWhenDueThenEveryInterval) {
  const DueCase& c = GetParam();
  if (c.interval) bundle_.setInfo("SUScheduledCheckInterval", *c.interval);
  // Mirrors the interval rule: a value below 1 falls back to 86400 s, so 3600 gives 1h and 0 gives
  // 24h.
  const Duration every = seconds(c.interval && *c.interval >= 1 ? *c.interval : 86400);
  launchChecking(c.lastCheckAgo);
  if (c.firstCheckIn > 0s) {
    // One second short of due must still show no check. For example, DefaultIsOneDay has last = 1h
    // ago and interval 24h, so it waits 22h59m59s.
    time_.fastForwardBy(c.firstCheckIn - 1s);
    EXPECT_EQ(checks(), 0u) << "a check ran before it was due";
    time_.fastForwardBy(1s);
  } else {
    time_.runUntilIdle();
  }
  ASSERT_EQ(checks(), 1u);
  service_.finishCheck(std::nullopt);
  // The stored time is taken when the check finishes, so the next interval counts from then.
  EXPECT_EQ(defaults_.doubleValue("SULastCheckTime"), time_.secondsSince1970()) << "the check is remembered";
  // Exactly one interval after the first check finishes, the second starts, and not a second
  // earlier.
  time_.fastForwardBy(every - 1s);
  EXPECT_EQ(checks(), 1u);
  time_.fastForwardBy(1s);
  EXPECT_EQ(checks(), 2u);
  service_.finishCheck(std::nullopt);
  time_.fastForwardBy(every);
  // The third check shows the schedule keeps repeating after each finished check.
  EXPECT_EQ(checks(), 3u);
}

// A future last-check time, 5h ahead, is treated as overdue rather than waiting 6h.
INSTANTIATE_TEST_SUITE_P(Schedule, DueTest,
                         ::testing::Values(DueCase{"DefaultIsOneDay", std::nullopt, 1h, 23h},
                                           DueCase{"OverdueChecksAtLaunch", std::nullopt, 25h, 0s},
                                           DueCase{"IntervalFromInfoPlist", 3600.0, 15min, 45min},
                                           DueCase{"ZeroIntervalMeansTheDefault", 0.0, 2h, 22h},
                                           DueCase{"LastCheckInTheFutureChecksNow", 3600.0, -5h, 0s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateControllerTest, NeverCheckedChecksAtLaunch) {
  defaults_.set("SUHasLaunchedBefore", true);
  defaults_.set("SUEnableAutomaticChecks", true);
  launch();
  // Right after launch nothing has been sent; the check waits for queued work to run.
  EXPECT_FALSE(service_.checking()) << "the check runs on the main queue, not inside start()";
  EXPECT_TRUE(checkedNow());
}

TEST_F(UpdateControllerTest, TurningChecksOffStopsTheSchedule) {
  launchChecking(1h);
  // Turning checks off is stored as an explicit false, and 48h of time then brings no check.
  controller_->setAutomaticChecks(false);
  time_.fastForwardBy(48h);
  EXPECT_EQ(checks(), 0u);
  EXPECT_EQ(defaults_.object("SUEnableAutomaticChecks"), nlohmann::json(false));
  controller_->setAutomaticChecks(true);
  // The stored last check is now 49h old, so turning checks back on checks at once.
  EXPECT_TRUE(checkedNow()) << "overdue by now";
}

TEST_F(UpdateControllerTest, SkippedVersionIsNotOfferedAgainButANewerOneIs) {
  launchChecking(25h);
  time_.runUntilIdle();
  service_.finishCheck(offerOf("1.1.0"));
  EXPECT_EQ(prompts_.take(), std::vector<std::string>{"offer 1.1.0 over 1.0.0"});
  // Skip stores the version in SUSkippedVersion, which is how the skip outlives the launch below.
  prompts_.choose(Choice::Skip);
  EXPECT_EQ(defaults_.string("SUSkippedVersion"), "1.1.0");

  launch();  // the skip outlives the launch
  // The relaunch follows the first check's stored time, so 24h brings the next check; an equal
  // offer stays silent.
  time_.fastForwardBy(24h);
  ASSERT_TRUE(service_.finishCheck(offerOf("1.1.0")));
  EXPECT_EQ(prompts_.take(), std::vector<std::string>{});
  time_.fastForwardBy(24h);
  // Only an exactly matching version is suppressed; 1.2.0 is offered over the still-running 1.0.0.
  ASSERT_TRUE(service_.finishCheck(offerOf("1.2.0")));
  EXPECT_EQ(prompts_.take(), std::vector<std::string>{"offer 1.2.0 over 1.0.0"});
}

// No checks are enabled here; the manual check alone runs, and it ignores the stored skip.
TEST_F(UpdateControllerTest, AManualCheckShowsASkippedVersion) {
  defaults_.set("SUSkippedVersion", "1.1.0");
  launch();
  controller_->checkForUpdates();
  service_.finishCheck(offerOf("1.1.0"));
  EXPECT_EQ(prompts_.take(),
            (std::vector<std::string>{"checking", "close progress", "offer 1.1.0 over 1.0.0"}));
}

TEST_F(UpdateControllerTest, RemindMeLaterOffersAgainAtTheNextScheduledCheck) {
  launchChecking(25h);
  time_.runUntilIdle();
  service_.finishCheck(offerOf("1.1.0"));
  // RemindLater stores nothing, so the same version is offered again at the next scheduled check.
  prompts_.choose(Choice::RemindLater);
  EXPECT_FALSE(defaults_.has("SUSkippedVersion"));
  prompts_.take();
  time_.fastForwardBy(24h - 1s);
  EXPECT_EQ(checks(), 1u) << "not before the next scheduled check";
  time_.fastForwardBy(1s);
  ASSERT_TRUE(service_.finishCheck(offerOf("1.1.0")));
  EXPECT_EQ(prompts_.take(), std::vector<std::string>{"offer 1.1.0 over 1.0.0"});
}

TEST_F(UpdateControllerTest, AScheduledCheckWhileAnOfferIsOpenWaitsForTheNextInterval) {
  launchChecking(25h);
  time_.runUntilIdle();
  service_.finishCheck(offerOf("1.1.0"));
  time_.fastForwardBy(24h);
  // While an offer is open the due check is not sent; after RemindLater the next one waits a full
  // interval instead of running at once.
  EXPECT_EQ(checks(), 1u) << "no second offer over the first";
  prompts_.choose(Choice::RemindLater);
  time_.fastForwardBy(24h);
  EXPECT_EQ(checks(), 2u);
}

// What a check the person asked for ends in.
struct ManualCase {
  // feed uses the same optional JSON as LaunchCase; error is empty when the check itself
  // succeeded.
  const char* name;
  std::optional<nlohmann::json> feed;
  std::optional<UpdateOffer> found;
  std::string error;
  std::vector<std::string> shown;
};

class ManualCheckTest : public UpdateControllerTest, public ::testing::WithParamInterface<ManualCase> {};

TEST_P(ManualCheckTest, ShowsTheOutcome) {
  const ManualCase& c = GetParam();
  bundle_.setInfo("SUFeedURL", c.feed);
  launch();
  controller_->checkForUpdates();
  service_.finishCheck(c.found, c.error);
  EXPECT_EQ(prompts_.take(), c.shown);
}

// A manual check always closes its progress before the result. Without a usable feed it fails at
// once, with no checking step.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ManualCheckTest,
    ::testing::Values(
        ManualCase{
            "NothingNewer", kFeed, std::nullopt, "", {"checking", "close progress", "up to date 1.0.0"}},
        ManualCase{
            "Newer", kFeed, offerOf("1.1.0"), "", {"checking", "close progress", "offer 1.1.0 over 1.0.0"}},
        ManualCase{
            "Failed",
            kFeed,
            std::nullopt,
            "the server's certificate is not trusted",
            {"checking", "close progress",
             "failure: Veldway could not check for updates. / the server's certificate is not trusted"}},
        ManualCase{"NoFeed",
                   std::nullopt,
                   std::nullopt,
                   "",
                   {"failure: Veldway cannot check for updates. / This copy of Veldway was built without an "
                    "update feed (an https:// address under SUFeedURL in its Info.plist)."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateControllerTest, AFailedAutomaticCheckIsOnlyLogged) {
  launchChecking(25h);
  time_.runUntilIdle();
  service_.finishCheck(std::nullopt, "timed out");
  EXPECT_EQ(prompts_.take(), std::vector<std::string>{});
  // Only a manual check shows failures; an automatic one leaves a log line prefixed "Updater:".
  EXPECT_TRUE(log_.contains("Updater: could not check for updates: timed out"));
}

TEST_F(UpdateControllerTest, InstallDownloadsShowsProgressThenInstalls) {
  launch();
  controller_->checkForUpdates();
  service_.finishCheck(offerOf("1.1.0"));
  prompts_.take();
  prompts_.choose(Choice::Install);
  // Choosing Install starts the download at once, before any progress arrives.
  ASSERT_TRUE(service_.downloading());
  service_.reportProgress(250, 1000);
  service_.reportProgress(1000, 1000);
  service_.finishDownload(std::filesystem::path("/tmp/unpacked/Veldway.app"));
  EXPECT_EQ(prompts_.take(), (std::vector<std::string>{"downloading 1.1.0", "progress 250/1000",
                                                       "progress 1000/1000", "installing 1.1.0"}));
  // The install call carries the offer's version and the unpacked path the download reported.
  EXPECT_EQ(service_.calls.back(), "install 1.1.0 /tmp/unpacked/Veldway.app");
}

// A download or install that did not happen, in plain words.
TEST_F(UpdateControllerTest, FailuresSayWhatDidNotHappen) {
  launch();
  controller_->checkForUpdates();
  service_.finishCheck(offerOf("1.1.0"));
  prompts_.choose(Choice::Install);
  // Clears the checking, offer and download records so only the failure's own records remain.
  prompts_.take();
  service_.finishDownload(std::nullopt, "the archive's signature does not match");
  EXPECT_EQ(prompts_.take(),
            (std::vector<std::string>{
                "close progress",
                "failure: The update could not be downloaded. / the archive's signature does not match"}));

  // After a failed download a new manual check starts normally; the same flow then fails at
  // install.
  controller_->checkForUpdates();
  service_.finishCheck(offerOf("1.1.0"));
  prompts_.choose(Choice::Install);
  service_.finishDownload(std::filesystem::path("/tmp/u/Veldway.app"));
  prompts_.take();
  service_.failInstall("the disk is full");
  EXPECT_EQ(prompts_.take(),
            (std::vector<std::string>{"close progress",
                                      "failure: The update could not be installed. / the disk is full"}));
}

TEST_F(UpdateControllerTest, CancelDuringDownloadCancelsTheServiceAndIgnoresLateNews) {
  launch();
  controller_->checkForUpdates();
  service_.finishCheck(offerOf("1.1.0"));
  prompts_.choose(Choice::Install);
  service_.reportProgress(100, 1000);
  prompts_.take();
  // Cancel during a download stops the service, closes progress and leaves the controller free for
  // a new check.
  prompts_.cancel();
  EXPECT_EQ(service_.calls.back(), "cancel");
  EXPECT_EQ(prompts_.take(), std::vector<std::string>{"close progress"});
  EXPECT_FALSE(service_.downloading()) << "the service was told to stop and clean up";
  // The person can check again at once.
  controller_->checkForUpdates();
  EXPECT_TRUE(service_.checking());
}

TEST_F(UpdateControllerTest, CancelDuringAManualCheck) {
  launch();
  controller_->checkForUpdates();
  prompts_.cancel();
  // Cancelling a manual check cancels the service right after the check it sent.
  EXPECT_EQ(service_.calls, (std::vector<std::string>{"check", "cancel"}));
  EXPECT_EQ(prompts_.take(), (std::vector<std::string>{"checking", "close progress"}));
}

TEST_F(UpdateControllerTest, AManualCheckDuringAnAutomaticOneShowsItsResult) {
  launchChecking(25h);
  time_.runUntilIdle();
  controller_->checkForUpdates();
  service_.finishCheck(std::nullopt);
  // The manual request joins the automatic check already in flight instead of sending a second
  // one.
  EXPECT_EQ(checks(), 1u) << "one check serves both";
  EXPECT_EQ(prompts_.take(), (std::vector<std::string>{"checking", "close progress", "up to date 1.0.0"}));
}

TEST_F(UpdateControllerTest, QuittingDuringADownloadCancelsIt) {
  launch();
  controller_->checkForUpdates();
  service_.finishCheck(offerOf("1.1.0"));
  prompts_.choose(Choice::Install);
  // Destroying the controller mid-download must cancel it and leave no timer behind.
  controller_.reset();
  EXPECT_EQ(service_.calls.back(), "cancel");
  time_.fastForwardBy(48h);
  EXPECT_EQ(checks(), 1u) << "a destroyed controller schedules nothing";
}

}  // namespace
}  // namespace vw::test
