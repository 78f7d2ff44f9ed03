/*
 * Drives the app's self-relocation against fakes for files, processes, HTTP, time and the
 * application, then checks what each scenario leaves behind. The fixture points every platform
 * service at a member, connects the relocation to its helper and application, and seeds a
 * downloaded bundle plus signing, quarantine and shell tools that all exit 0. Each test then
 * changes only what differs. Most tests call offerIfNeeded, which must only queue work, then drain
 * the virtual executor and compare the shared journal, log lines, alerts and file contents. A
 * parameterised suite covers the failure paths, and the last group checks the signature check,
 * quarantine clearing and relaunch one at a time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "support/fake_application.h"
#include "support/fake_bundle.h"
#include "support/fake_http.h"
#include "support/fake_process.h"
#include "support/fakes.h"
#include "support/journal.h"
#include "support/memory_files.h"
#include "support/virtual_time.h"

namespace vw {
namespace {

using test::FakeApplication;
using test::FakeBundle;
using test::FakeHttp;
using test::FakeProcessRunner;

// The running copy's path, the destination, and the two sibling names used beside the destination;
// tests check that the siblings are gone once a run ends.
constexpr const char* kDownloaded = "/Users/tester/Downloads/Veldway.app";
constexpr const char* kInstalled = "/Applications/Veldway.app";
constexpr const char* kStaging = "/Applications/Veldway.vw-install.app";
constexpr const char* kBackup = "/Applications/Veldway.vw-backup.app";
// The requirement expected for the default bundle identifier. Only the quoted identifier changes
// when the running bundle reports another one.
constexpr const char* kRequirement =
    "anchor apple generic and identifier \"dev.quillfern.Veldway\" and certificate leaf[subject.OU] = "
    "\"7KQ4ZP2M9X\"";
// The relaunch script: $1 is the pid to wait for and $2 the bundle to open. It polls with kill -0
// every 0.1 s for at most 300 rounds, which is about 30 seconds, then execs open -n so a new
// instance starts.
constexpr const char* kScript =
    "i=0; while /bin/kill -0 \"$1\" 2>/dev/null && [ $i -lt 300 ]; do /bin/sleep 0.1; i=$((i+1)); done; "
    "exec /usr/bin/open -n \"$2\"";
// The hand-install advice that ends every alert, naming `folder`.
std::string advice(const std::string& folder) {
  return "\n\nDrag Veldway into " + folder +
         " with your file manager, then open it from there. Until then, the helper will not start again by "
         "itself after you log out or restart.";
}
// Advice for the shared folder, used by the failure suite, where the shared folder stays writable.
const std::string kAdvice = advice("/Applications");

// Builds a spawn in the form the journal records it: the tool followed by each argument, separated
// by single spaces and not quoted. For example, spawnEvent("/usr/bin/xattr", {"-dr", "x"}) gives
// "spawn /usr/bin/xattr -dr x".
std::string spawnEvent(const std::string& tool, const std::vector<std::string>& args) {
  std::string event = "spawn " + tool;
  for (auto& a : args) event += " " + a;
  return event;
}
// Deep, strict verification of path against the requirement, passed as one -R= argument.
std::string codesignEvent(const std::string& path) {
  return spawnEvent("/usr/bin/codesign",
                    {"--verify", "--deep", "--strict", std::string("-R=") + kRequirement, path});
}
std::string xattrEvent(const std::string& path) {
  return spawnEvent("/usr/bin/xattr", {"-dr", "com.apple.quarantine", path});
}
// The trailing "sh" becomes $0, "100" becomes $1 (the pid the script polls) and path becomes $2.
std::string relaunchEvent(const std::string& path) {
  return spawnEvent("/bin/sh", {"-c", kScript, "sh", "100", path});
}

class RelocateTest : public ::testing::Test {
 protected:
  // relocate_ and helper_ are built holding platform_ before this body fills in its services,
  // because they are declared after it.
  RelocateTest() {
    platform_.executor = &time_;
    platform_.clock = &time_;
    platform_.http = &http_;
    platform_.defaults = &defaults_;
    platform_.log = &log_;
    platform_.bundle = &bundle_;
    platform_.processes = &processes_;
    platform_.processTable = &processTable_;
    platform_.files = &files_;
    platform_.translocation = &translocation_;
    // Without this call every entry point throws, as RefusesToRunWithoutItsHelperAndApplication
    // shows.
    relocate_.connect(helper_, application_);

    // Baseline: a writable shared folder, a downloaded bundle tagged "new", and codesign, xattr
    // and sh all succeeding. Tests override only what they vary.
    files_.addDirectory("/Applications");
    addBundle(kDownloaded, "new");
    processes_.exits("/usr/bin/codesign", 0);
    processes_.exits("/usr/bin/xattr", 0);
    processes_.exits("/bin/sh", 0);
  }

  // A bundle is modelled by its Info.plist alone, and the file's contents act as a version tag
  // that tells copies apart.
  void addBundle(const std::string& path, const std::string& version) {
    files_.addFile(path + "/Contents/Info.plist", version);
  }
  // Reads the tag back, so a test can see which copy ended up at a path.
  std::optional<std::string> versionAt(const std::string& path) const {
    return files_.contents(path + "/Contents/Info.plist");
  }

  // The launch step, then the queued relocation.
  void offerAndRun() {
    relocate_.offerIfNeeded();
    time_.runUntilIdle();
  }

  bool anythingSpawned() const { return !processes_.spawnRequests().empty(); }

  test::VirtualTime time_;
  // The process runner, process table and application share this journal, so their events
  // interleave in a single ordered list stamped with virtual time.
  test::Journal journal_{[this] { return time_.elapsedSeconds(); }};
  FakeHttp http_{time_};
  test::InMemoryDefaults defaults_;
  test::RecordingLog log_;
  // The running bundle starts in Downloads; tests move it with setPath.
  FakeBundle bundle_{kDownloaded, "2.0"};
  FakeProcessRunner processes_{&journal_};
  test::FakeProcessTable processTable_{&journal_};
  test::MemoryFileSystem files_{"/Users/tester"};
  test::FakeTranslocation translocation_;
  FakeApplication application_{&journal_};
  Platform platform_;
  VeldwayRelocate relocate_{platform_};
  VeldwayHelper helper_{platform_, relocate_};
};

// A relocation built without its supervisor and application would drop the
// helper hand-back and the quit after relaunching without a word; it refuses
// to run at all, on every launch, whether or not a move is needed.
TEST_F(RelocateTest, RefusesToRunWithoutItsHelperAndApplication) {
  // Never connected, so each entry point must throw logic_error before it schedules, spawns,
  // copies or quits.
  VeldwayRelocate unwired(platform_);
  // One path that needs a move and one that does not; both must be refused.
  for (const char* path : {kDownloaded, "/Applications/Veldway.app"}) {
    SCOPED_TRACE(path);
    bundle_.setPath(path);
    EXPECT_THROW(unwired.offerIfNeeded(), std::logic_error);
    // Nothing was queued, so the refusal happens synchronously inside offerIfNeeded.
    EXPECT_EQ(time_.pendingTaskCount(), 0u);
  }
  EXPECT_THROW(unwired.relocateAndRelaunch(kDownloaded), std::logic_error);
  EXPECT_THROW(unwired.relaunch(kInstalled), std::logic_error);
  EXPECT_FALSE(anythingSpawned());
  EXPECT_FALSE(files_.exists(kInstalled));
  EXPECT_EQ(application_.terminateCalls(), 0);
}

// An installed shared copy, a copy in the home Applications folder and a copy on the Desktop all
// count as needing no move. Nothing is queued, spawned or logged for any of them.
TEST_F(RelocateTest, LeavesCopiesThatNeedNoRelocationAlone) {
  for (const char* path : {"/Applications/Veldway.app", "/Users/tester/Applications/Veldway.app",
                           "/Users/tester/Desktop/Veldway.app"}) {
    SCOPED_TRACE(path);
    bundle_.setPath(path);
    relocate_.offerIfNeeded();
    EXPECT_EQ(time_.pendingTaskCount(), 0u);
  }
  time_.runUntilIdle();
  EXPECT_FALSE(anythingSpawned());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RelocateTest, InstallsADownloadedCopyOneStepAfterLaunchAndRelaunches) {
  // A session helper started by this run goes when the app relaunches.
  files_.addFile(std::string(kDownloaded) + "/Contents/Resources/bin/veldwayd", "", true);
  // The bundled helper keeps running, so the relocation has a spawned task it must terminate
  // before relaunching.
  processes_.runs(std::string(kDownloaded) + "/Contents/Resources/bin/veldwayd");
  helper_.spawnBundledHelperIfNeeded();
  // This child's pid must appear in the terminate event.
  const int helperPid = processes_.children().front()->pid;
  // Drops the helper's own spawn so the journal holds only relocation events.
  journal_.clear();

  relocate_.offerIfNeeded();
  EXPECT_FALSE(application_.terminateCalls());
  EXPECT_TRUE(journal_.events().empty()) << "nothing may happen inside the launch step";
  time_.runUntilIdle();

  // The staging copy is verified before it replaces the destination. The destination is verified
  // again in place, quarantine is cleared, the session helper is stopped, and the relaunch script
  // starts before the app terminates itself.
  EXPECT_EQ(journal_.events(), (std::vector<std::string>{
                                   codesignEvent(kStaging),
                                   codesignEvent(kInstalled),
                                   xattrEvent(kInstalled),
                                   "terminate " + std::to_string(helperPid),
                                   relaunchEvent(kInstalled),
                                   "terminate application",
                               }));
  EXPECT_FALSE(helper_.hasSpawnedHelperTask());
  EXPECT_EQ(versionAt(kInstalled), "new");
  EXPECT_FALSE(files_.exists(kStaging));
  EXPECT_EQ(versionAt(kDownloaded), "new") << "a copy in Downloads stays where it is";
  // The attempt time is stored as the virtual wall-clock time of this run.
  EXPECT_DOUBLE_EQ(defaults_.doubleValue("veldway.relocateAttemptAt"), time_.secondsSince1970());
  EXPECT_TRUE(
      log_.contains("Veldway: relocated /Users/tester/Downloads/Veldway.app -> "
                    "/Applications/Veldway.app; relaunching"));
  EXPECT_TRUE(application_.alerts().empty());
}

// A destination with the same identifier is replaced. Staging and backup copies left from an
// earlier attempt do not block the install and are gone afterwards.
TEST_F(RelocateTest, ReplacesAnInstalledCopyOfTheSameApp) {
  addBundle(kInstalled, "old");
  bundle_.setOtherBundle(kInstalled, "dev.quillfern.Veldway");
  addBundle(kStaging, "stale");
  addBundle(kBackup, "stale");
  offerAndRun();
  EXPECT_EQ(versionAt(kInstalled), "new");
  EXPECT_FALSE(files_.exists(kStaging));
  EXPECT_FALSE(files_.exists(kBackup));
  EXPECT_EQ(application_.terminateCalls(), 1);
}

// The platform ran the app from a temporary path and reports an original whose ../ resolves to
// kInstalled. Nothing is copied or staged; the installed copy is only verified, cleared of
// quarantine and relaunched.
TEST_F(RelocateTest, TranslocatedCopyWhoseOriginalIsInstalledIsOnlyCheckedAndRelaunched) {
  const std::string translocated = "/private/var/folders/zz/T/AppTranslocation/6F1C/d/Veldway.app";
  bundle_.setPath(translocated);
  addBundle(kInstalled, "installed");
  translocation_.setOriginal(translocated, "/Applications/Utilities/../Veldway.app");
  offerAndRun();

  EXPECT_EQ(journal_.events(), (std::vector<std::string>{
                                   codesignEvent(kInstalled),
                                   xattrEvent(kInstalled),
                                   relaunchEvent(kInstalled),
                                   "terminate application",
                               }));
  EXPECT_FALSE(files_.exists(kStaging));
  EXPECT_TRUE(defaults_.has("veldway.relocateAttemptAt"));
  EXPECT_TRUE(
      log_.contains("Veldway: relocated " + translocated + " -> /Applications/Veldway.app; relaunching"));
}

// A person who may not write into the shared Applications folder (or has
// none) gets the copy in the Applications folder of their home, made for it;
// the checks, the attempt time and the relaunch all work from there.
TEST_F(RelocateTest, InstallsIntoTheHomeApplicationsFolderWhenTheSharedOneIsNotWritable) {
  const std::string home = "/Users/tester/Applications";
  const std::string installed = home + "/Veldway.app";
  struct Case {
    const char* name;
    std::function<void(test::MemoryFileSystem&)> setup;
  };
  // Three setups: the shared folder read-only, the shared folder missing, and the shared folder
  // read-only with the home folder already present, which must not make creating it fail.
  for (const Case& c : {Case{"read-only", [](test::MemoryFileSystem& f) { f.setReadOnly("/Applications"); }},
                        Case{"missing", [](test::MemoryFileSystem& f) { f.removeItem("/Applications"); }},
                        Case{"home folder exists already", [&](test::MemoryFileSystem& f) {
                               f.setReadOnly("/Applications");
                               f.addDirectory(home);
                             }}}) {
    SCOPED_TRACE(c.name);
    // Reset between cases, so each one starts from no home folder and a writable shared folder
    // before its setup applies.
    files_.removeItem(home);
    files_.addDirectory("/Applications");
    c.setup(files_);
    journal_.clear();
    log_.clear();

    // destinationFolder already picks the home folder before any run.
    EXPECT_EQ(relocate_.destinationFolder(), home);
    offerAndRun();
    EXPECT_EQ(journal_.events(), (std::vector<std::string>{
                                     codesignEvent(home + "/Veldway.vw-install.app"),
                                     codesignEvent(installed),
                                     xattrEvent(installed),
                                     relaunchEvent(installed),
                                     "terminate application",
                                 }));
    EXPECT_EQ(versionAt(installed), "new");
    EXPECT_FALSE(files_.exists(home + "/Veldway.vw-install.app"));
    EXPECT_FALSE(files_.exists(kInstalled));
    EXPECT_TRUE(log_.contains("Veldway: relocated /Users/tester/Downloads/Veldway.app -> " + installed +
                              "; relaunching"));
    EXPECT_TRUE(application_.alerts().empty());
    // The relaunched copy is where it stays.
    EXPECT_TRUE(relocate_.isStableInstall(installed));
    EXPECT_FALSE(relocate_.needsRelocation(installed));
  }
}

// The alert names the folder the person can install into.
TEST_F(RelocateTest, TheAlertNamesTheHomeApplicationsFolderWhenThatIsWhereCopiesGo) {
  files_.setReadOnly("/Applications");
  // A failing signature check forces an alert, so its text can be checked for the home staging
  // path and the home folder in the advice.
  processes_.exits("/usr/bin/codesign", 1);
  offerAndRun();
  ASSERT_EQ(application_.alerts().size(), 1u);
  EXPECT_EQ(application_.alerts().front().informativeText,
            "/Users/tester/Applications/Veldway.vw-install.app is not signed by Quillfern Labs, so Veldway "
            "left it alone." +
                advice("/Users/tester/Applications"));
  // The advice must not name a particular file manager.
  EXPECT_EQ(application_.alerts().front().informativeText.find("Finder"), std::string::npos);
}

// What a failure case may change before the relocation runs.
struct FailureEnv {
  test::MemoryFileSystem& files;
  FakeBundle& bundle;
  FakeProcessRunner& processes;
};

// One failure scenario, named for the test suffix. installedAfter is the tag expected at the
// destination afterwards; it stays "old" unless the case fails after the replace step.
struct FailureCase {
  const char* name;
  std::function<void(FailureEnv)> setup;
  // The error as it appears in the log.
  std::string logged;  // after "Veldway: relocation failed: "
  std::string shown;   // the alert's text before the hand-install advice
  std::string installedAfter = "old";
};

class RelocateFailureTest : public RelocateTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RelocateFailureTest, LogsShowsTheAlertAndStartsTheHelperFromHere) {
  const auto& c = GetParam();
  // Every case starts with an older same-identifier copy installed, so installedAfter shows
  // whether the destination survived the failure.
  addBundle(kInstalled, "old");
  bundle_.setOtherBundle(kInstalled, "dev.quillfern.Veldway");
  c.setup({files_, bundle_, processes_});
  // Records the queue the status request runs on; the route answers with a status body.
  Queue probedFrom = Queue::Main;
  http_.route(8770, [&](const HttpRequest&) {
    probedFrom = time_.currentQueue();
    return FakeHttp::Reply{200, test::helperStatus("2.0", true).dump()};
  });

  relocate_.offerIfNeeded();
  time_.runUntilIdle();

  // The failure must be the first log line.
  EXPECT_EQ(log_.lines().front(), "Veldway: relocation failed: " + c.logged);
  ASSERT_EQ(application_.alerts().size(), 1u);
  const auto alert = application_.alerts().front();
  EXPECT_EQ(alert.message, "Could not install Veldway");
  EXPECT_EQ(alert.informativeText, c.shown + kAdvice);
  EXPECT_EQ(alert.button, "OK");
  // A failure neither quits, starts the relaunch script nor records an attempt time.
  EXPECT_EQ(application_.terminateCalls(), 0);
  EXPECT_TRUE(processes_.argsOf("/bin/sh").empty());
  EXPECT_FALSE(defaults_.has("veldway.relocateAttemptAt"));
  // The helper is looked for from a background queue.
  EXPECT_FALSE(http_.requestsTo("/status").empty());
  EXPECT_EQ(probedFrom, Queue::UserInitiated);
  // Never without an installed copy, and no staging copy left behind.
  EXPECT_EQ(versionAt(kInstalled), c.installedAfter);
  EXPECT_FALSE(files_.exists(kStaging));
}

// How an untrusted error on the destination path renders in the log.
const std::string kUntrustedInstalled = "untrusted(\"/Applications/Veldway.app\")";

INSTANTIATE_TEST_SUITE_P(
    Failures, RelocateFailureTest,
    ::testing::Values(
        FailureCase{"AnotherAppAtTheDestination",
                    [](FailureEnv e) { e.bundle.setOtherBundle(kInstalled, "com.example.Other"); },
                    kUntrustedInstalled,
                    "/Applications/Veldway.app is not signed by Quillfern Labs, so Veldway left it alone."},
        FailureCase{
            "StagedCopyFailsTheSignatureCheck",
            [](FailureEnv e) { e.processes.exits("/usr/bin/codesign", 1); },
            "untrusted(\"/Applications/Veldway.vw-install.app\")",
            "/Applications/Veldway.vw-install.app is not signed by Quillfern Labs, so Veldway left it "
            "alone."},
        FailureCase{"CopyFails", [](FailureEnv e) { e.files.removeItem(kDownloaded); },
                    "No such file or directory", "No such file or directory"},
        FailureCase{
            "SignatureToolDoesNotStart",
            [](FailureEnv e) { e.processes.fails("/usr/bin/codesign", "The file \"codesign\" is gone."); },
            "The file \"codesign\" is gone.", "The file \"codesign\" is gone."},
        FailureCase{
            "QuarantineStaysSet",
            [](FailureEnv e) { e.files.setExtendedAttributeSize(kInstalled, "com.apple.quarantine", 57); },
            "stillQuarantined(\"/Applications/Veldway.app\")",
            "macOS still marks /Applications/Veldway.app as downloaded, so it would open from a "
            "temporary location again.",
            "new"},
        FailureCase{
            "TranslocatedWithoutAnOriginal",
            [](FailureEnv e) {
              // A translocated path with no recorded original fails as noOriginal before anything
              // is copied.
              e.bundle.setPath("/private/var/folders/zz/T/AppTranslocation/1/d/Veldway.app");
            },
            "noOriginal",
            "macOS opened Veldway from a temporary location and did not say where the app really is."}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The checks and the relaunch, one at a time ---

TEST_F(RelocateTest, SignatureCheckRunsTheToolWithTheRequirementForTheRunningAppsIdentifier) {
  // The requirement's identifier follows the running bundle's CFBundleIdentifier. When there is
  // none, the default identifier is used.
  struct Case {
    std::optional<std::string> identifier;
    std::string requirementIdentifier;
  };
  for (const Case& c : {Case{"dev.quillfern.Veldway", "dev.quillfern.Veldway"},
                        Case{"dev.quillfern.Veldway.beta", "dev.quillfern.Veldway.beta"},
                        Case{std::nullopt, "dev.quillfern.Veldway"}}) {
    bundle_.setInfo("CFBundleIdentifier",
                    c.identifier ? std::optional<nlohmann::json>(*c.identifier) : std::nullopt);
    relocate_.verifySignature("/tmp/Some.app");
  }
  const auto requests = processes_.spawnRequests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.executable, "/usr/bin/codesign");
    // Output is discarded; only the exit status decides the result.
    EXPECT_EQ(r.out.kind, Stdio::Kind::Null);
    EXPECT_EQ(r.err.kind, Stdio::Kind::Null);
  }
  EXPECT_EQ(requests[0].args, (std::vector<std::string>{"--verify", "--deep", "--strict",
                                                        std::string("-R=") + kRequirement, "/tmp/Some.app"}));
  EXPECT_EQ(requests[1].args[3],
            "-R=anchor apple generic and identifier \"dev.quillfern.Veldway.beta\" and certificate "
            "leaf[subject.OU] = \"7KQ4ZP2M9X\"");
  EXPECT_EQ(requests[2].args[3], std::string("-R=") + kRequirement);
}

// Any non-zero status, here 3, becomes RelocateError::untrusted carrying the checked path. A tool
// that cannot start instead surfaces as PlatformError with the runner's message.
TEST_F(RelocateTest, SignatureCheckFailsOnAnyNonZeroStatusOrWhenTheToolCannotStart) {
  processes_.exits("/usr/bin/codesign", 3);
  try {
    relocate_.verifySignature("/tmp/Some.app");
    FAIL() << "a failing check must throw";
  } catch (const RelocateError& e) {
    EXPECT_EQ(e.kind(), RelocateError::Kind::untrusted);
    EXPECT_EQ(e.path(), "/tmp/Some.app");
  }
  processes_.fails("/usr/bin/codesign", "launch path not accessible");
  EXPECT_THROW(
      {
        try {
          relocate_.verifySignature("/tmp/Some.app");
        } catch (const PlatformError& e) {
          EXPECT_STREQ(e.what(), "launch path not accessible");
          throw;
        }
      },
      PlatformError);
}

TEST_F(RelocateTest, QuarantineIsClearedRecursivelyAndCheckedOnTheTopFolderOnly) {
  processes_.exits("/usr/bin/xattr", 1);  // its status does not count
  // Only an inner file carries the attribute, so the check, which looks only at the top folder,
  // passes.
  files_.setExtendedAttributeSize("/tmp/Some.app/Contents/MacOS/Veldway", "com.apple.quarantine", 20);
  EXPECT_NO_THROW(relocate_.clearQuarantine("/tmp/Some.app"));
  const auto requests = processes_.spawnRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].executable, "/usr/bin/xattr");
  EXPECT_EQ(requests[0].args, (std::vector<std::string>{"-dr", "com.apple.quarantine", "/tmp/Some.app"}));
  // xattr inherits all three streams, unlike codesign and the relaunch shell.
  EXPECT_EQ(requests[0].in.kind, Stdio::Kind::Inherit);
  EXPECT_EQ(requests[0].out.kind, Stdio::Kind::Inherit);
  EXPECT_EQ(requests[0].err.kind, Stdio::Kind::Inherit);

  files_.setExtendedAttributeSize("/tmp/Some.app", "com.apple.quarantine", 0);  // present, empty
  EXPECT_THROW(relocate_.clearQuarantine("/tmp/Some.app"), RelocateError);

  // A tool that cannot start raises PlatformError rather than being ignored like a non-zero
  // status.
  processes_.fails("/usr/bin/xattr", "no xattr");
  EXPECT_THROW(relocate_.clearQuarantine("/tmp/Some.app"), PlatformError);
}

TEST_F(RelocateTest, RelaunchStartsTheWaitingShellDetachedThenTerminates) {
  relocate_.relaunch("/Applications/Veldway.app");
  const auto requests = processes_.spawnRequests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.executable, "/bin/sh");
  ASSERT_EQ(r.args.size(), 5u);
  // Pins the script's exact length, so any edit to its text is caught here as well as by the full
  // comparison below.
  EXPECT_EQ(r.args[1].size(), 123u);
  EXPECT_EQ(r.args, (std::vector<std::string>{"-c", kScript, "sh", "100", "/Applications/Veldway.app"}));
  EXPECT_EQ(r.in.kind, Stdio::Kind::Null);
  EXPECT_EQ(r.out.kind, Stdio::Kind::Null);
  EXPECT_EQ(r.err.kind, Stdio::Kind::Null);
  // Detached, so the shell outlives the app it waits for.
  EXPECT_TRUE(r.detached);
  EXPECT_EQ(application_.terminateCalls(), 1);

  // Without a shell the app still quits; it just does not come back.
  processes_.fails("/bin/sh", "no shell");
  relocate_.relaunch("/Applications/Veldway.app");
  EXPECT_EQ(application_.terminateCalls(), 2);
}

// relaunchScript only substitutes the open tool's path into the fixed script.
TEST_F(RelocateTest, RelaunchScriptDiffersFromTheFixedOneOnlyInTheOpenTool) {
  const std::string fixed = kScript;
  const std::string openTool = "/usr/bin/open";
  auto withTool = [&](const std::string& tool) {
    std::string s = fixed;
    s.replace(s.find(openTool), openTool.size(), tool);
    return s;
  };
  EXPECT_EQ(VeldwayRelocate::relaunchScript("/usr/bin/open"), fixed);
  EXPECT_EQ(VeldwayRelocate::relaunchScript("/opt/vw/Veldway.app/Contents/Resources/platform/bin/open"),
            withTool("/opt/vw/Veldway.app/Contents/Resources/platform/bin/open"));
  // A path the shell would split or expand is quoted.
  EXPECT_EQ(VeldwayRelocate::relaunchScript("/home/o'neil/My Apps/open"),
            withTool("'/home/o'\\''neil/My Apps/open'"));
  // A $ alone forces quoting, so the shell cannot expand it.
  EXPECT_EQ(VeldwayRelocate::relaunchScript("/tmp/$HOME/open"), withTool("'/tmp/$HOME/open'"));
}

}  // namespace
}  // namespace vw
