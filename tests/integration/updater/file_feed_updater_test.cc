// The updater stand-in on real bundles and a real feed file, with the real
// file adapter and signing tool; time is virtual and the relaunch shell is
// held back.
#include "linux/updater/file_feed_updater.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "core/update/veldway_safari.h"
#include "core/update/veldway_updater_delegate.h"
#include "relocate/relocate_env.h"
#include "relocate/signing_cases.h"
#include "support/fake_http.h"
#include "support/fake_service_management.h"
#include "support/fake_workspace.h"

namespace vw::test {
namespace {

constexpr const char* kRelaunchScript =
    "i=0; while /bin/kill -0 \"$1\" 2>/dev/null && [ $i -lt 300 ]; do /bin/sleep 0.1; i=$((i+1)); done; "
    "exec \"$2\" -n \"$3\"";

// Records each call of the hook with what the world looked like then.
struct RecordingDelegate : UpdaterDelegate {
  RecordingDelegate(VirtualTime& time, std::string bundle) : time(time), bundle(std::move(bundle)) {}
  void willInstallUpdate() override {
    // Reads the bundle's version at the moment of the hook, so a test can prove the hook ran while
    // the old bundle was still installed, and on which thread and queue it ran.
    calls.push_back({versionAt(bundle), time.onMainThread(), time.currentQueue() == Queue::Main});
  }
  // Collected separately from the hook calls, so a test can check both that an abort happened and
  // that it came after the hook.
  void didAbortWithError(const std::string& error) override { aborts.push_back(error); }
  struct Call {
    std::string installedVersion;
    bool onMainThread;
    bool onMainQueue;
  };
  VirtualTime& time;
  std::string bundle;
  std::vector<Call> calls;
  std::vector<std::string> aborts;
};

// The update signature a feed offers with its bundle.
enum class UpdateSigning {
  kUpdateKey,   // made with the vendor's update key
  kNone,        // the feed gives none
  kAnotherKey,  // made with a key of the test's own
};

// The public half of the build's development update key, as Info.plist holds it.
std::string updatePublicKey() {
  // Trailing newlines are dropped so the key can be spliced into the Info.plist string element
  // without stray whitespace.
  std::string text = readText(std::string(VW_SIGNING_DIR) + "/update.pub");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Each test gets a running 1.0 bundle whose Info.plist points at feed_, asks for a check every 600
// s and carries the update public key, plus a signed 2.0 bundle under updates/ waiting to be
// offered.
class FileFeedUpdaterTest : public ::testing::Test {
 protected:
  FileFeedUpdaterTest() {
    makeSignedBundle(running_, "1.0", kIdentifier,
                     "<key>SUFeedURL</key><string>file://" + feed_ +
                         "</string><key>SUScheduledCheckInterval</key><integer>600</integer>"
                         "<key>SUPublicEDKey</key><string>" +
                         updatePublicKey() + "</string>");
    makeSignedBundle(offered_, "2.0");
    // Built only after Info.plist is written; a test that rewrites the running bundle must emplace
    // bundle_ again to be seen.
    bundle_.emplace(running_);  // reads Info.plist once, as at launch
  }

  // Offers the bundle (relative to the feed's folder) as `version`, signed
  // for the update as `signing` says.
  void offer(const std::string& version, const std::string& bundle = "updates/Veldway.app",
             UpdateSigning signing = UpdateSigning::kUpdateKey) {
    std::string key = kUpdateKey;
    if (signing == UpdateSigning::kAnotherKey) {
      key = scratch_ / "another-update.key";
      // The spare key is made only once per scratch folder, so repeated offers in one test reuse
      // it.
      if (!fs::exists(key)) run({VW_SIGNTOOL, "make-update-key", "--key", key});
    }
    // feed_ sits directly in scratch_, so scratch_ / bundle is the same path the feed's relative
    // entry resolves to; the signature covers the bundle as it is at this moment.
    const std::string signature =
        signing == UpdateSigning::kNone
            ? ""
            : outputOf({VW_SIGNTOOL, "sign-update", "--key", key, scratch_ / bundle});
    // With the default arguments this writes {"version": "2.0", "bundle": "updates/Veldway.app",
    // "edSignature": "..."}; with UpdateSigning::kNone the edSignature member is left out
    // entirely.
    writeText(feed_, "{\"version\": \"" + version + "\", \"bundle\": \"" + bundle + "\"" +
                         (signature.empty() ? "" : ", \"edSignature\": \"" + signature + "\"") + "}");
  }

  UpdaterControllerPtr start(UpdaterDelegate* delegate = nullptr) {
    FileFeedUpdaterFactory::Services services;
    services.bundle = &*bundle_;
    services.executor = &time_;
    services.files = &files_;
    services.processes = &processes_;
    services.processTable = &table_;
    services.application = &application_;
    services.log = &log_;
    services.paths.codesign = VW_CODESIGN_TOOL;
    services.paths.open = "/opt/stand-ins/open";
    services.requirement = VeldwayRelocate::signatureRequirement(kIdentifier);
    // Held so the relaunch shell is only recorded: relaunches() then reads its arguments rather
    // than having it wait and open anything.
    processes_.hold(services.paths.sh);
    // A null delegate falls back to the fixture's recorder, so most tests need not pass one.
    return FileFeedUpdaterFactory(services).startUpdater(delegate ? *delegate : delegate_);
  }

  std::vector<std::vector<std::string>> relaunches() const { return processes_.argsOf("/bin/sh"); }

  // Sorted names of everything left in Applications; tests expect only Veldway.app, proving the
  // staging copy and any old copy were cleaned away.
  std::vector<std::string> applicationsFolder() const {
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(scratch_ / "Applications")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    return left;
  }

  // Makes the install fail once the hook has run: the checked copy can be
  // neither swapped in nor moved in.
  void failTheSwap() {
    // Both routes are closed: the exchange of the two bundles and the move of the running bundle
    // aside, so neither way of installing can succeed.
    files_.failEveryExchange();
    files_.fail("move " + running_ + " " + scratch_ / "Applications/Veldway.vw-update-old.app");
  }

  ScratchDir scratch_;
  const std::string running_ = scratch_ / "Applications/Veldway.app";
  const std::string offered_ = scratch_ / "updates/Veldway.app";
  const std::string feed_ = scratch_ / "feed.json";
  VirtualTime time_;
  std::optional<LinuxBundle> bundle_;
  LinuxFileSystem realFiles_;
  FailingFileSystem files_{realFiles_};
  RecordingRunner processes_;
  // The pid the updater sees as its own; it reappears as "4321" in the expected relaunch
  // arguments.
  ChosenPidTable table_{4321};
  FakeApplication application_;
  RecordingLog log_;
  RecordingDelegate delegate_{time_, running_};
};

TEST_F(FileFeedUpdaterTest, InstallsANewerVersionFoundAtStartAndRelaunches) {
  offer("2.0");
  auto updater = start();
  // Nothing has been called yet: start only schedules the first check, and runUntilIdle below runs
  // it.
  EXPECT_TRUE(delegate_.calls.empty()) << "the check runs on the main queue, not inside the start";
  time_.runUntilIdle();

  ASSERT_EQ(delegate_.calls.size(), 1u);
  EXPECT_EQ(delegate_.calls[0].installedVersion, "1.0") << "the hook runs before the bundle is replaced";
  EXPECT_TRUE(delegate_.calls[0].onMainThread);
  EXPECT_TRUE(delegate_.calls[0].onMainQueue);
  EXPECT_EQ(versionAt(running_), "2.0");
  EXPECT_TRUE(verifies(running_));
  EXPECT_TRUE(fs::exists(offered_)) << "the offered bundle is copied, not taken";
  EXPECT_EQ(applicationsFolder(), std::vector<std::string>{"Veldway.app"});
  const auto checks = processes_.argsOf(VW_CODESIGN_TOOL);
  ASSERT_EQ(checks.size(), 1u);
  // The last argument of the single codesign call is the staging copy next to the running bundle,
  // which is what ends up installed.
  EXPECT_EQ(checks[0].back(), scratch_ / "Applications/Veldway.vw-update.app")
      << "the copy that is installed is the one checked";
  EXPECT_EQ(relaunches(), (std::vector<std::vector<std::string>>{
                              {"-c", kRelaunchScript, "sh", "4321", "/opt/stand-ins/open", running_}}));
  // The relaunch must be detached so it can outlive the process it waits for.
  EXPECT_TRUE(processes_.requests().back().detached);
  EXPECT_EQ(application_.terminateCalls(), 1);
  EXPECT_TRUE(delegate_.aborts.empty());
  // Installing cancels the periodic check timer.
  EXPECT_EQ(time_.liveTimerCount(), 0u) << "no further checks once installing";
}

TEST_F(FileFeedUpdaterTest, ChecksAgainAtTheScheduledInterval) {
  // Same version as the running bundle, so the first check at start installs nothing.
  offer("1.0");
  auto updater = start();
  // The interval from Info.plist is 600 s: at 599 s no second check has run, and one more second
  // triggers it, this time finding 2.0.
  time_.fastForwardBy(seconds(599));
  EXPECT_TRUE(delegate_.calls.empty());

  offer("2.0");
  time_.fastForwardBy(seconds(1));
  EXPECT_EQ(delegate_.calls.size(), 1u);
  EXPECT_EQ(versionAt(running_), "2.0");
}

TEST_F(FileFeedUpdaterTest, DoesNothingWithoutAFeedOrOnceStopped) {
  {
    // The offered bundle's Info.plist has no feed URL; only the bundle and executor are wired
    // because the updater should schedule nothing at all.
    LinuxBundle plain(offered_);  // no SUFeedURL
    FileFeedUpdaterFactory::Services services;
    services.bundle = &plain;
    services.executor = &time_;
    auto updater = FileFeedUpdaterFactory(services).startUpdater(delegate_);
    EXPECT_EQ(time_.pendingTaskCount(), 0u);
  }
  offer("2.0");
  auto updater = start();
  // Dropping the controller stops it: an hour of virtual time (six intervals) then passes without
  // any check.
  updater.reset();
  time_.fastForwardBy(seconds(3600));
  EXPECT_TRUE(delegate_.calls.empty());
  EXPECT_EQ(versionAt(running_), "1.0");
}

// One refused offer: spoil damages the offered bundle before the update signature is made,
// feedVersion is what the feed claims, and signing picks the update signature.
struct RefusedCase {
  const char* name;
  std::function<void(const std::string& offered)> spoil;
  std::string feedVersion;
  UpdateSigning signing = UpdateSigning::kUpdateKey;
  // Runs after the feed was written: a change the update signature missed.
  std::function<void(const std::string& offered)> afterSigning = nullptr;
};

class RefusedOfferTest : public FileFeedUpdaterTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedOfferTest, LeavesTheRunningBundleAloneAndDoesNotRetry) {
  const auto& c = GetParam();
  // The damage comes before offer(), so the update signature matches the damaged bundle and only
  // the other checks can refuse it.
  c.spoil(offered_);
  offer(c.feedVersion, "updates/Veldway.app", c.signing);
  if (c.afterSigning) c.afterSigning(offered_);
  auto updater = start();
  // 1800 s spans three scheduled checks; the single log line below shows a refused offer is
  // neither installed nor reported again.
  time_.fastForwardBy(seconds(1800));

  EXPECT_TRUE(delegate_.calls.empty());
  EXPECT_EQ(versionAt(running_), "1.0");
  EXPECT_TRUE(verifies(running_));
  EXPECT_TRUE(relaunches().empty());
  EXPECT_EQ(log_.countStartingWith("Updater: not installing " + c.feedVersion + ": "), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Offer, RefusedOfferTest,
    ::testing::Values(
        RefusedCase{"AnotherApp",
                    [](const std::string& p) {
                      // Replaced by a correctly signed 2.0 bundle of a different identifier, so
                      // only the identity check refuses it.
                      fs::remove_all(p);
                      makeSignedBundle(p, "2.0", "com.example.Other");
                    },
                    "2.0"},
        RefusedCase{"NotTheVersionPromised", [](const std::string&) {}, "2.1"},
        RefusedCase{"BrokenSignature",
                    [](const std::string& p) { writeText(p + "/Contents/Resources/extra", "added later"); },
                    "2.0"},
        RefusedCase{"Missing", [](const std::string& p) { fs::remove_all(p); }, "2.0"},
        RefusedCase{"NoUpdateSignature", [](const std::string&) {}, "2.0", UpdateSigning::kNone},
        RefusedCase{"UpdateSignedByAnotherKey", [](const std::string&) {}, "2.0", UpdateSigning::kAnotherKey},
        // Still a valid code signature: only the update
        // signature catches it.
        RefusedCase{"ChangedAndCodeSignedAgainAfterTheUpdateSignature", [](const std::string&) {}, "2.0",
                    UpdateSigning::kUpdateKey,
                    [](const std::string& p) {
                      // The added file is then code-signed again, so the code signature verifies
                      // while the update signature, made before, no longer matches.
                      writeText(p + "/Contents/Resources/extra.js", "run()");
                      codesign(p);
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileFeedUpdaterTest, AFailedSwapLeavesTheRunningBundleAndKeepsTheAppRunning) {
  offer("2.0");
  failTheSwap();
  auto updater = start();
  time_.runUntilIdle();

  // The hook did run once: the swap fails only after it.
  EXPECT_EQ(delegate_.calls.size(), 1u);
  EXPECT_EQ(versionAt(running_), "1.0");
  EXPECT_TRUE(verifies(running_));
  EXPECT_TRUE(relaunches().empty());
  EXPECT_EQ(application_.terminateCalls(), 0);
  EXPECT_EQ(log_.countStartingWith("Updater: could not install 2.0: "), 1u);
  ASSERT_EQ(delegate_.aborts.size(), 1u) << "the delegate hears of it, after its hook";
  // rfind with position 0 is a prefix test: it returns 0 only when the abort message starts with
  // the given text.
  EXPECT_EQ(delegate_.aborts[0].rfind("could not install 2.0: ", 0), 0u) << delegate_.aborts[0];
  EXPECT_EQ(applicationsFolder(), std::vector<std::string>{"Veldway.app"});
}

TEST_F(FileFeedUpdaterTest, AnOfferThatCannotBeCopiedIsLeftBeforeTheHook) {
  offer("2.0");
  // The copy into the staging path fails, which happens before the hook, so the delegate is
  // neither called nor told of an abort.
  files_.fail("copy " + offered_ + " " + scratch_ / "Applications/Veldway.vw-update.app");
  auto updater = start();
  time_.fastForwardBy(seconds(1800));

  EXPECT_TRUE(delegate_.calls.empty());
  EXPECT_TRUE(delegate_.aborts.empty()) << "nothing was stopped, so nothing to bring back";
  EXPECT_EQ(versionAt(running_), "1.0");
  EXPECT_EQ(log_.countStartingWith("Updater: could not install 2.0: injected failure"), 1u);
  EXPECT_EQ(applicationsFolder(), std::vector<std::string>{"Veldway.app"});
}

// The home folder of the application's own files, inside the scratch folder.
class ScratchHome : public ForwardingFileSystem {
 public:
  ScratchHome(FileSystem& inner, std::string home) : ForwardingFileSystem(inner), home_(std::move(home)) {}
  // Points the application's own home-folder files into the scratch folder instead of the real
  // home.
  std::string homeDirectory() const override { return home_; }

 private:
  std::string home_;
};

// The application's own hook and recovery behind the updater stand-in: what
// a failed install leaves running. The helper answers once it is started
// again; the browser is a fake.
class FailedUpdateTest : public FileFeedUpdaterTest {
 protected:
  // Platform is filled in the constructor body from the fixture's fakes; the helper and the
  // browser watcher see the same virtual time, process runner and log as the updater.
  FailedUpdateTest() {
    platform_.executor = &time_;
    platform_.clock = &time_;
    platform_.http = &http_;
    platform_.defaults = &defaults_;
    platform_.log = &log_;
    platform_.bundle = &*bundle_;
    platform_.processes = &processes_;
    platform_.processTable = &table_;
    platform_.files = &home_;
    platform_.serviceManagement = &services_;
    platform_.workspace = &workspace_;
    // Held so restarting the helper is recorded; the HTTP route below uses that record to know
    // whether it was started.
    processes_.hold(helperPath_);
    // Until the helper has been started the port answers with status 0 and no body, so it looks
    // unreachable; afterwards it returns a 200 helper status, so recovery that restarts it then
    // finds it reachable.
    http_.route(8770, [this](const HttpRequest&) {
      if (processes_.argsOf(helperPath_).empty())
        return std::optional<FakeHttp::Reply>(FakeHttp::Reply{0, std::nullopt});
      return std::optional<FakeHttp::Reply>(FakeHttp::Reply{200, helperStatus("1.0", false, 4242).dump()});
    });
  }

  const std::string helperPath_ = running_ + "/Contents/Resources/bin/veldwayd";
  FakeHttp http_{time_};
  InMemoryDefaults defaults_;
  ScratchHome home_{files_, scratch_ / "home"};
  FakeServiceManagement services_{time_};
  FakeWorkspace workspace_{time_, time_};
  Platform platform_;
  // Declared in dependency order: each of these takes the ones above it by reference, so
  // reordering the members would hand out references to objects not yet built.
  VeldwayRelocate relocate_{platform_};
  VeldwayHelper helper_{platform_, relocate_};
  VeldwaySafari safari_{platform_};
  VeldwayUpdaterDelegate hook_{platform_, helper_, safari_};
};

TEST_F(FailedUpdateTest, BringsBackTheHelperAndTheBrowserTheHookStopped) {
  // Safari is running as pid 900, so the hook has a browser to quit and later reopen.
  workspace_.launch(900, "com.apple.Safari");
  offer("2.0");
  failTheSwap();
  auto updater = start(&hook_);
  time_.fastForwardBy(seconds(60));

  EXPECT_EQ(versionAt(running_), "1.0");
  EXPECT_EQ(application_.terminateCalls(), 0);
  EXPECT_EQ(services_.unregisterCalls(), 1) << "the hook ran";
  EXPECT_EQ(log_.countStartingWith("Veldway: update not installed (could not install 2.0: "), 1u)
      << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(processes_.argsOf(helperPath_).size(), 1u) << "the ladder started the helper again";
  EXPECT_EQ(log_.countStartingWith("Veldway: helper still unreachable"), 0u);
  ASSERT_EQ(workspace_.opened().size(), 1u) << "reopened, as the hook had quit it";
  EXPECT_EQ(workspace_.opened()[0].path, "/Applications/Safari.app");
  EXPECT_TRUE(workspace_.opened()[0].activates);
  // The reopen flag is cleared after this reopening, so the next launch does not open it again.
  EXPECT_FALSE(defaults_.boolValue(VeldwaySafari::kReopenKey))
      << "reopened once, not again at the next launch";
}

TEST_F(FailedUpdateTest, BrowserThatWasNotRunningStaysClosed) {
  offer("2.0");
  failTheSwap();
  auto updater = start(&hook_);
  time_.fastForwardBy(seconds(60));
  EXPECT_EQ(processes_.argsOf(helperPath_).size(), 1u) << "the ladder started the helper again";
  EXPECT_TRUE(workspace_.opened().empty()) << "nothing to reopen";
}

TEST_F(FailedUpdateTest, AnInstallThatWorksLeavesTheRestToTheRelaunch) {
  workspace_.launch(900, "com.apple.Safari");
  offer("2.0");
  auto updater = start(&hook_);
  time_.fastForwardBy(seconds(60));
  EXPECT_EQ(versionAt(running_), "2.0");
  EXPECT_EQ(application_.terminateCalls(), 1);
  EXPECT_TRUE(processes_.argsOf(helperPath_).empty());
  EXPECT_TRUE(workspace_.opened().empty());
  // On success the flag stays set: the relaunched copy is the one that reopens the browser.
  EXPECT_TRUE(defaults_.boolValue(VeldwaySafari::kReopenKey)) << "the relaunched copy reopens it";
}

// An offer, correctly signed for the update, whose bundle must also carry a
// code signature the trusted root vouches for, for this app and team. A
// refused one is logged once and never reaches the hook: the helper and the
// browser are left as they were.
class SignedOfferTest : public FailedUpdateTest, public ::testing::WithParamInterface<SigningCase> {
 protected:
  // Keys and certificates each signing case makes for itself live here, apart from the bundle
  // scratch folder.
  ScratchDir keys_;
};

TEST_P(SignedOfferTest, OnlyACopySignedUnderTheTrustedRootIsInstalled) {
  const SigningCase& c = GetParam();
  workspace_.launch(900, "com.apple.Safari");
  // The case builds the offered bundle with its own code signature first; offer() then signs the
  // update over it, so only the code signature decides.
  c.make(offered_, keys_.path());
  offer("2.0");
  auto updater = start(&hook_);
  time_.fastForwardBy(seconds(1800));

  if (c.trusted) {
    EXPECT_EQ(versionAt(running_), "2.0");
    EXPECT_EQ(services_.unregisterCalls(), 1) << "the hook ran";
    EXPECT_EQ(application_.terminateCalls(), 1);
    return;
  }
  EXPECT_EQ(log_.countStartingWith("Updater: not installing 2.0: its code signature does not satisfy "), 1u)
      << ::testing::PrintToString(log_.lines());
  // Exactly one updater line in the whole log: the refusal, with no further attempt or failure
  // message.
  EXPECT_EQ(log_.countStartingWith("Updater: "), 1u) << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(services_.unregisterCalls(), 0) << "the hook never ran";
  EXPECT_TRUE(workspace_.isRunning(900)) << "the browser was not asked to quit";
  EXPECT_FALSE(defaults_.boolValue(VeldwaySafari::kReopenKey));
  // Every recorded process request is the code signature check; neither the helper nor the
  // relaunch shell was started.
  for (const auto& request : processes_.requests())
    EXPECT_EQ(request.executable, VW_CODESIGN_TOOL) << "only the check ran; nothing was started or stopped";
  EXPECT_EQ(versionAt(running_), "1.0");
  EXPECT_TRUE(verifies(running_));
  EXPECT_EQ(application_.terminateCalls(), 0);
  EXPECT_EQ(applicationsFolder(), std::vector<std::string>{"Veldway.app"}) << "the checked copy is removed";
}

INSTANTIATE_TEST_SUITE_P(Signatures, SignedOfferTest, ::testing::ValuesIn(signingCases()), signingCaseName);

TEST_F(FileFeedUpdaterTest, WithoutAnUpdateKeyInInfoPlistNothingIsInstalled) {
  // The running bundle is rebuilt without SUPublicEDKey, and bundle_ is re-read below because it
  // reads Info.plist only once.
  makeSignedBundle(running_, "1.0", kIdentifier, "<key>SUFeedURL</key><string>file://" + feed_ + "</string>");
  bundle_.emplace(running_);
  offer("2.0");
  auto updater = start();
  time_.fastForwardBy(seconds(3600));
  EXPECT_TRUE(delegate_.calls.empty());
  EXPECT_EQ(versionAt(running_), "1.0");
  EXPECT_EQ(log_.countStartingWith("Updater: not installing 2.0: the running bundle has no SUPublicEDKey"),
            1u)
      << ::testing::PrintToString(log_.lines());
  // The offer is refused before any process is run, not even the code signature check.
  EXPECT_TRUE(processes_.requests().empty()) << "nothing of the offer was checked further";
}

}  // namespace
}  // namespace vw::test
