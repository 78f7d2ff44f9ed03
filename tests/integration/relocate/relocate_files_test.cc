// The relocation on real folders with the real signing and quarantine tools.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "relocate/relocate_env.h"
#include "relocate/signing_cases.h"
#include "support/fake_http.h"

namespace vw::test {
namespace {

// Expects `call` to throw a RelocateError of `kind` about `path`.
template <typename Call>
void expectRelocateError(Call call, RelocateError::Kind kind, const std::string& path) {
  // A call that returns normally only records a failure and lets the test go on; an exception of
  // any other type is not caught here and leaves through the caller.
  try {
    call();
    ADD_FAILURE() << "expected a RelocateError";
  } catch (const RelocateError& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.path(), path);
  }
}

// The names are sorted because directory iteration order is unspecified, so comparing against a
// literal vector only works once the order is fixed.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class RelocateFilesTest : public ::testing::Test {
 protected:
  // Both folders exist before any test runs. The previous HOME, if any, is kept so the destructor
  // can restore it, or unset HOME when there was none, leaving later tests in the process
  // unaffected.
  RelocateFilesTest() {
    fs::create_directories(applications_);
    fs::create_directories(home_);
    // The install-location decisions read HOME on every call.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", home_.c_str(), 1);
  }
  ~RelocateFilesTest() override {
    if (savedHome_)
      ::setenv("HOME", savedHome_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  // Declared before the path members, so it is constructed first; the strings below are built from
  // its path in declaration order.
  ScratchDir scratch_;
  const std::string applications_ = scratch_ / "Applications";
  const std::string home_ = scratch_ / "home";
  const std::string downloaded_ = home_ + "/Downloads/Veldway.app";
  const std::string installed_ = applications_ + "/Veldway.app";
  // The staging and backup names are where the relocation puts the new copy and the old one while
  // replacing; several tests plant leftovers under them to check they are cleared.
  const std::string staging_ = applications_ + "/Veldway.vw-install.app";
  const std::string backup_ = applications_ + "/Veldway.vw-backup.app";
  std::optional<std::string> savedHome_;
};

// The original already lives in an Applications folder under HOME, so relocating the translocated
// copy only points back at it: one signing-tool run, quarantine removed from the original, and the
// relaunch goes to the plain original path.
TEST_F(RelocateFilesTest, TranslocatedCopyOfAnInstalledOriginalIsCheckedUnquarantinedAndRelaunched) {
  const std::string original = home_ + "/Applications/Veldway.app";
  const std::string translocated = scratch_ / "private/var/folders/T/AppTranslocation/4C2E/d/Veldway.app";
  makeSignedBundle(original, "1.4");
  setQuarantine(original);
  fs::create_directories(fs::path(translocated).parent_path());
  fs::copy(original, translocated, fs::copy_options::recursive);

  RelocationRig rig(translocated, applications_);
  // The reported original contains a "./" segment, yet the expected relaunch path and log line
  // carry the path without it.
  rig.translocation.setOriginal(translocated, home_ + "/Applications/./Veldway.app");
  rig.relocate.relocateAndRelaunch(translocated);

  EXPECT_TRUE(entriesOf(applications_).empty()) << "nothing is copied";
  EXPECT_EQ(rig.processes.argsOf(VW_CODESIGN_TOOL).size(), 1u);
  EXPECT_TRUE(verifies(original));
  EXPECT_FALSE(quarantined(original));
  // The attempt time is stored in defaults, taken from the virtual clock.
  EXPECT_DOUBLE_EQ(rig.defaults.doubleValue("veldway.relocateAttemptAt"), rig.time.secondsSince1970());
  EXPECT_EQ(rig.relaunchedPaths(), std::vector<std::string>{original});
  EXPECT_EQ(rig.application.terminateCalls(), 1);
  EXPECT_TRUE(rig.log.contains("Veldway: relocated " + translocated + " -> " + original + "; relaunching"));
}

// The quarantine is also set on the inner executable, so the unquarantined check on it shows the
// removal reaches files inside the bundle. The downloaded copy still exists afterwards, so it is
// copied, not moved.
TEST_F(RelocateFilesTest, DownloadedCopyIsInstalledVerifiedAndUnquarantinedAndStaysInDownloads) {
  makeSignedBundle(downloaded_, "2.0");
  setQuarantine(downloaded_);
  setQuarantine(downloaded_ + "/Contents/MacOS/Veldway");

  RelocationRig rig(downloaded_, applications_);
  rig.relocate.relocateAndRelaunch(downloaded_);

  EXPECT_EQ(entriesOf(applications_), std::vector<std::string>{"Veldway.app"});
  EXPECT_TRUE(verifies(installed_));
  EXPECT_EQ(versionAt(installed_), "2.0");
  EXPECT_FALSE(quarantined(installed_));
  EXPECT_FALSE(quarantined(installed_ + "/Contents/MacOS/Veldway"));
  EXPECT_TRUE(fs::exists(downloaded_));
  EXPECT_EQ(rig.relaunchedPaths(), std::vector<std::string>{installed_});
}

// Whatever is at the destination and is not this app is left alone.
TEST_F(RelocateFilesTest, DestinationThatIsNotThisAppIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"another app", [](const std::string& p) { makeSignedBundle(p, "9.9", "com.example.Other"); }},
      {"a plain folder", [](const std::string& p) { writeText(p + "/notes.txt", "mine"); }},
  };
  makeSignedBundle(downloaded_, "2.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty destination so one case's files cannot mix with the next.
    fs::remove_all(installed_);
    c.make(installed_);
    // Snapshot of the destination's contents, compared afterwards to show the refusal changed
    // nothing inside it.
    const auto before = entriesOf(installed_);
    RelocationRig rig(downloaded_, applications_);
    expectRelocateError([&] { rig.relocate.relocateAndRelaunch(downloaded_); },
                        RelocateError::Kind::untrusted, installed_);
    EXPECT_EQ(entriesOf(applications_), std::vector<std::string>{"Veldway.app"});
    EXPECT_EQ(entriesOf(installed_), before);
    // No request reaches the runner at all: the refusal comes before any tool run or relaunch.
    EXPECT_TRUE(rig.processes.requests().empty());
    EXPECT_EQ(rig.application.terminateCalls(), 0);
  }
}

// inject arranges failures on the rig's failing file system before the run; succeeds tells whether
// relocateAndRelaunch is expected to finish or to throw PlatformError.
struct ReplaceCase {
  const char* name;
  std::function<void(FailingFileSystem&, const std::string& installed, const std::string& staging,
                     const std::string& backup)>
      inject;
  bool succeeds;
};

class ReplaceTest : public RelocateFilesTest, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplaceTest, InstalledCopyOfThisAppIsReplacedOrKept) {
  const auto& c = GetParam();
  makeSignedBundle(installed_, "1.0");
  makeSignedBundle(downloaded_, "2.0");
  setQuarantine(downloaded_);
  // Leftovers under both temporary names; the final entries check shows they are gone whichever
  // way the run ends.
  writeText(staging_ + "/leftover", "from an earlier run");
  writeText(backup_ + "/leftover", "from an earlier run");

  RelocationRig rig(downloaded_, applications_);
  c.inject(rig.failing, installed_, staging_, backup_);
  if (c.succeeds) {
    rig.relocate.relocateAndRelaunch(downloaded_);
    EXPECT_EQ(versionAt(installed_), "2.0");
    EXPECT_FALSE(quarantined(installed_));
    EXPECT_EQ(rig.relaunchedPaths(), std::vector<std::string>{installed_});
  } else {
    // On failure the old 1.0 copy is still in place and no relaunch was started.
    EXPECT_THROW(rig.relocate.relocateAndRelaunch(downloaded_), PlatformError);
    EXPECT_EQ(versionAt(installed_), "1.0");
    EXPECT_TRUE(rig.relaunchedPaths().empty());
  }
  // Every case, success or failure, ends with one verifying copy under the app's name.
  EXPECT_TRUE(verifies(installed_));
  EXPECT_EQ(entriesOf(applications_), std::vector<std::string>{"Veldway.app"});
}

// Four cases: the exchange works; no exchange, so the old copy is moved aside and the new one
// moved in; that final move fails and the old copy is put back; moving the old copy aside fails.
INSTANTIATE_TEST_SUITE_P(
    Destination, ReplaceTest,
    ::testing::Values(
        ReplaceCase{"SwappedAtomically", [](auto&, auto&, auto&, auto&) {}, true},
        ReplaceCase{"MovedAsideWhereNoAtomicSwapExists",
                    [](FailingFileSystem& f, auto&, auto&, auto&) { f.failEveryExchange(); }, true},
        ReplaceCase{
            "FinalMoveFailsAndTheOldCopyIsPutBack",
            [](FailingFileSystem& f, const std::string& installed, const std::string& staging, auto&) {
              // With exchange refused the new copy can only go in by moving staging onto the
              // installed path, so failing that move forces the restore path.
              f.failEveryExchange();
              f.fail("move " + staging + " " + installed);
            },
            false},
        ReplaceCase{"MovingTheOldCopyAsideFails",
                    [](FailingFileSystem& f, const std::string& installed, auto&, const std::string& backup) {
                      // Here the very first step of the non-atomic path fails, before anything at
                      // the destination has moved.
                      f.failEveryExchange();
                      f.fail("move " + installed + " " + backup);
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// The version file is rewritten after signing, so the staged copy fails the check; the error names
// the staging path, the leftover is cleared, and the installed 1.0 copy is untouched.
TEST_F(RelocateFilesTest, StagedCopyThatFailsTheSignatureCheckChangesNothing) {
  makeSignedBundle(installed_, "1.0");
  makeSignedBundle(downloaded_, "2.0");
  writeText(downloaded_ + "/Contents/Resources/version.txt", "2.0-tampered");
  writeText(staging_ + "/leftover", "from an earlier run");

  RelocationRig rig(downloaded_, applications_);
  expectRelocateError([&] { rig.relocate.relocateAndRelaunch(downloaded_); }, RelocateError::Kind::untrusted,
                      staging_);
  EXPECT_EQ(entriesOf(applications_), std::vector<std::string>{"Veldway.app"});
  EXPECT_EQ(versionAt(installed_), "1.0");
  EXPECT_TRUE(verifies(installed_));
}

// Only a copy signed for this app and team by a key the trusted root vouches
// for is installed; any other is refused with the alert and the log line that
// name it, and the destination folder stays empty.
class SignedCopyTest : public RelocateFilesTest, public ::testing::WithParamInterface<SigningCase> {
 protected:
  // A separate scratch folder where each signing case creates its own keys and certificates.
  ScratchDir keys_;
};

TEST_P(SignedCopyTest, OnlyACopySignedUnderTheTrustedRootIsInstalled) {
  const SigningCase& c = GetParam();
  makeSignedBundle(downloaded_, "2.0");
  setQuarantine(downloaded_);
  // The case alters or re-signs the already signed download using keys under keys_.
  c.make(downloaded_, keys_.path());

  RelocationRig rig(downloaded_, applications_);
  // After a refusal the helper is looked for where the app runs now.
  FakeHttp http(rig.time);
  // Any request on port 8770 gets a helper status reply for version 2.0.
  http.route(8770, [](const HttpRequest&) {
    return std::optional<FakeHttp::Reply>(FakeHttp::Reply{200, helperStatus("2.0", true, 4242).dump()});
  });
  rig.platform.http = &http;
  rig.relocate.offerIfNeeded();
  // offerIfNeeded only queues work on the virtual executor; runUntilIdle runs it, including the
  // HTTP call, before the checks.
  rig.time.runUntilIdle();

  if (c.trusted) {
    EXPECT_EQ(versionAt(installed_), "2.0");
    EXPECT_TRUE(verifies(installed_));
    EXPECT_EQ(rig.relaunchedPaths(), std::vector<std::string>{installed_});
    EXPECT_TRUE(rig.application.alerts().empty());
    return;
  }
  EXPECT_TRUE(entriesOf(applications_).empty()) << "the staged copy is removed";
  EXPECT_TRUE(rig.relaunchedPaths().empty());
  EXPECT_EQ(rig.application.terminateCalls(), 0);
  // The failure is logged exactly once, with the untrusted kind and the staging path.
  EXPECT_EQ(rig.log.countStartingWith("Veldway: relocation failed: untrusted(\"" + staging_ + "\")"), 1u)
      << ::testing::PrintToString(rig.log.lines());
  const auto alerts = rig.application.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Could not install Veldway");
  // rfind at position 0 only matches at the start, so this checks the informative text begins with
  // that sentence.
  EXPECT_EQ(alerts[0].informativeText.rfind(
                staging_ + " is not signed by Quillfern Labs, so Veldway left it alone.", 0),
            0u)
      << alerts[0].informativeText;
}

INSTANTIATE_TEST_SUITE_P(Signatures, SignedCopyTest, ::testing::ValuesIn(signingCases()), signingCaseName);

TEST_F(RelocateFilesTest, QuarantineLeftInPlaceIsReported) {
  makeSignedBundle(downloaded_, "2.0");
  setQuarantine(downloaded_);
  const std::string idleXattr = scratch_ / "bin/xattr";
  writeText(idleXattr, "#!/bin/sh\nexit 0\n", true);

  RelocationRig rig(downloaded_, applications_);
  rig.platform.paths.xattr = idleXattr;
  // The quarantine check after the tool ran fails on the installed copy; no relaunch follows and
  // no attempt time is stored.
  expectRelocateError([&] { rig.relocate.relocateAndRelaunch(downloaded_); },
                      RelocateError::Kind::stillQuarantined, installed_);
  EXPECT_TRUE(rig.relaunchedPaths().empty());
  EXPECT_FALSE(rig.defaults.has("veldway.relocateAttemptAt"));
}

// A run that died between moving the old copy aside and moving the new one in
// left only the backup; the next attempt puts it back before anything else.
TEST_F(RelocateFilesTest, NextAttemptRestoresTheCopyAnInterruptedReplaceMovedAside) {
  // Leftovers of the interrupted run: only the backup and the staged copy, no installed one. The
  // tampered download makes this attempt fail, yet the backup is already back under the app's name
  // and staging is gone.
  makeSignedBundle(backup_, "1.0");
  makeSignedBundle(staging_, "2.0");
  makeSignedBundle(downloaded_, "2.0");
  writeText(downloaded_ + "/Contents/Resources/version.txt", "2.0-tampered");

  RelocationRig rig(downloaded_, applications_);
  EXPECT_THROW(rig.relocate.relocateAndRelaunch(downloaded_), RelocateError);
  EXPECT_EQ(entriesOf(applications_), std::vector<std::string>{"Veldway.app"});
  EXPECT_EQ(versionAt(installed_), "1.0");
  EXPECT_TRUE(verifies(installed_));
}

// --- Copies on a mounted volume: real folders under /Volumes ---

class VolumeTest : public RelocateFilesTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Needs root and a private mount namespace (the isolated runner's) for the
    // read-only mount, and root to make /Volumes.
    if (::geteuid() != 0 || !std::getenv("VW_ISOLATED")) GTEST_SKIP() << "needs root in an isolated run";
    std::error_code ec;
    // create_directory returns true only when it made the folder, so TearDown removes /Volumes
    // only in that case.
    createdVolumes_ = fs::create_directory("/Volumes", ec);
    volume_ = std::make_unique<ScratchDir>("/Volumes");
  }
  void TearDown() override {
    // Unmounting first lets the ScratchDir destructor delete the folder, which it could not do on
    // a read-only mount.
    if (mounted_) ::umount2(volume_->path().c_str(), MNT_DETACH);
    volume_.reset();
    std::error_code ec;
    if (createdVolumes_) fs::remove("/Volumes", ec);  // only if nobody else uses it
  }
  void makeReadOnly() {
    const std::string& p = volume_->path();
    // A bind mount of the folder onto itself, then a remount with MS_RDONLY, since Linux ignores
    // the read-only flag on the first bind. mounted_ is set in between so TearDown unmounts even
    // if the remount assertion fails.
    ASSERT_EQ(::mount(p.c_str(), p.c_str(), nullptr, MS_BIND, nullptr), 0);
    mounted_ = true;
    ASSERT_EQ(::mount(nullptr, p.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  }

  bool createdVolumes_ = false;
  bool mounted_ = false;
  std::unique_ptr<ScratchDir> volume_;
};

TEST_P(VolumeTest, CopyOnAVolumeIsInstalledAndRemovedWhereTheVolumeAllows) {
  const bool writable = GetParam();
  const std::string source = volume_->path() + "/Veldway.app";
  makeSignedBundle(source, "2.0");
  if (!writable) makeReadOnly();

  RelocationRig rig(source, applications_);
  // A copy under /Volumes counts as needing relocation whether or not the volume is writable.
  ASSERT_TRUE(rig.relocate.needsRelocation(source));
  rig.relocate.relocateAndRelaunch(source);

  EXPECT_TRUE(verifies(installed_));
  EXPECT_EQ(versionAt(installed_), "2.0");
  // After installing, the source is removed only when the volume allows writing; on the read-only
  // volume it remains.
  EXPECT_EQ(fs::exists(source), !writable);
  EXPECT_EQ(rig.relaunchedPaths(), std::vector<std::string>{installed_});
}

INSTANTIATE_TEST_SUITE_P(Volume, VolumeTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Writable" : "ReadOnly"); });

}  // namespace
}  // namespace vw::test
