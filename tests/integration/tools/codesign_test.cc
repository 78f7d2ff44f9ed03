// The code-signing stand-in run for real: a bundle it signs verifies against
// the requirement the relocation builds, and every change to the bundle,
// the signer or the requirement makes verification fail with the platform
// tool's exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "scratch.h"
#include "support/e2e.h"

namespace vw::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// The identifier and team the signer seals by default; the ManifestEntryOfUnknownKind case writes
// the same two values by hand.
constexpr const char* kIdentifier = "dev.quillfern.Veldway";
constexpr const char* kTeam = "7KQ4ZP2M9X";

// Builds the requirement text the tool must parse: for "org.example.Other" and team T it yields
// anchor apple generic and identifier "org.example.Other" and certificate leaf[subject.OU] = "T".
std::string requirementFor(const std::string& identifier, const std::string& team = kTeam) {
  return "anchor apple generic and identifier \"" + identifier + "\" and certificate leaf[subject.OU] = \"" +
         team + "\"";
}

// The relocation's own invocation: five arguments, in this order.
ToolRun verify(const std::string& bundle, const std::string& requirement = requirementFor(kIdentifier)) {
  // The requirement is passed in the joined "-R=" form; another test passes -R and a file path as
  // two arguments.
  return runTool(VW_TEST_CODESIGN, {"--verify", "--deep", "--strict", "-R=" + requirement, bundle});
}

// Built once at static initialization from the build's signing folder; the usage cases reuse both
// paths.
const std::string kKey = std::string(VW_TEST_SIGNING_DIR) + "/team.key";
const std::string kCertificate = std::string(VW_TEST_SIGNING_DIR) + "/team.pem";

// Signs with the build's development key, whose certificate names kTeam.
ToolRun sign(const std::string& bundle, const std::string& identifier = kIdentifier) {
  // No --team is passed, so the team is taken from the certificate, and the default requirement
  // built with kTeam matches it.
  return runTool(VW_TEST_CODESIGN, {"--sign", "--key", kKey, "--certificate", kCertificate, "--identifier",
                                    identifier, bundle});
}

class CodesignTest : public testing::Test {
 protected:
  void SetUp() override {
    // Besides the main executable from makeBundle, the layout holds a nested executable, an empty
    // file and a framework with links, so the tampering cases have each kind of entry to change.
    makeBundle(bundle_, kIdentifier, "Veldway");
    writeFile(bundle_ + "/Contents/Resources/bin/veldwayd", "helper\n", true);
    writeFile(bundle_ + "/Contents/Resources/Main.html", "<html></html>\n");
    writeFile(bundle_ + "/Contents/Resources/empty", "");
    fs::create_directories(bundle_ + "/Contents/Frameworks/Lib.framework/Versions/A");
    writeFile(bundle_ + "/Contents/Frameworks/Lib.framework/Versions/A/Lib", "lib\n");
    // Versions/Current is a relative directory link to A, and the top-level Lib is a relative link
    // through it; the retargeting and replacement cases change exactly these two links.
    fs::create_directory_symlink("A", bundle_ + "/Contents/Frameworks/Lib.framework/Versions/Current");
    fs::create_symlink("Versions/Current/Lib", bundle_ + "/Contents/Frameworks/Lib.framework/Lib");
  }

  // dir_ must stay declared before bundle_, because members are initialized in declaration order
  // and bundle_ is built from dir_'s path.
  ScratchDir dir_;
  const std::string bundle_ = dir_ / "Veldway.app";
};

TEST_F(CodesignTest, SignedBundleSatisfiesTheProductRequirement) {
  ASSERT_EQ(sign(bundle_).status, 0);
  const ToolRun run = verify(bundle_);
  // A successful verification exits 0 and prints nothing at all.
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
}

TEST_F(CodesignTest, AnyIdentifierBetweenTheQuotesIsHonoured) {
  fs::remove_all(bundle_);
  makeBundle(bundle_, "org.example.Other", "Other");
  ASSERT_EQ(sign(bundle_, "org.example.Other").status, 0);
  EXPECT_EQ(verify(bundle_, requirementFor("org.example.Other")).status, 0);
  // Status 3 means a valid seal that does not meet the requirement, unlike 1, which the tampering
  // cases use for a broken seal.
  EXPECT_EQ(verify(bundle_, requirementFor(kIdentifier)).status, 3);
}

TEST_F(CodesignTest, VerifiesWithoutARequirementAndFromARequirementFile) {
  ASSERT_EQ(sign(bundle_).status, 0);
  // Without any requirement, and with a trailing slash on the path, a freshly signed bundle still
  // verifies.
  EXPECT_EQ(runTool(VW_TEST_CODESIGN, {"--verify", bundle_ + "/"}).status, 0);
  writeFile(dir_ / "req.txt", requirementFor(kIdentifier, "OTHERTEAM0"));
  // The same requirement read from a file, but naming another team, fails with status 3 rather
  // than a usage error.
  EXPECT_EQ(runTool(VW_TEST_CODESIGN, {"--verify", "-R", dir_ / "req.txt", bundle_}).status, 3);
}

// One change made to a signed bundle, the test-name suffix for it, and a line the tool must print
// when it sees the change.
struct Tampering {
  const char* name;
  std::function<void(const std::string& bundle)> apply;
  const char* reported;  // a line the tool prints about it
};

class CodesignTamperingTest : public CodesignTest, public testing::WithParamInterface<Tampering> {};

TEST_P(CodesignTamperingTest, FailsVerification) {
  ASSERT_EQ(sign(bundle_).status, 0);
  GetParam().apply(bundle_);
  const ToolRun run = verify(bundle_);
  // Every change must give status 1, whatever its kind; the output only needs to contain the
  // case's line somewhere.
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr(GetParam().reported));
}

// The cases cover content changes, added files and links, removed files and folders, changed
// links, and a removed, edited, garbled or unreadable manifest or signature.
INSTANTIATE_TEST_SUITE_P(
    Changes, CodesignTamperingTest,
    testing::Values(
        Tampering{"ModifiedExecutable",
                  [](const std::string& b) {
                    // The executable bit is kept, so only the content differs from what was
                    // signed.
                    writeFile(b + "/Contents/MacOS/Veldway", "#!/bin/sh\nexit 1\n", true);
                  },
                  "file modified: Contents/MacOS/Veldway"},
        Tampering{"ModifiedEmptyFile",
                  [](const std::string& b) { writeFile(b + "/Contents/Resources/empty", " "); },
                  "file modified: Contents/Resources/empty"},
        Tampering{"AddedFile",
                  [](const std::string& b) { writeFile(b + "/Contents/Resources/extra.js", "x"); },
                  "file added: Contents/Resources/extra.js"},
        Tampering{"AddedFileAtTheTop", [](const std::string& b) { writeFile(b + "/.hidden", ""); },
                  "file added: .hidden"},
        Tampering{"AddedFileBesideTheManifest",
                  [](const std::string& b) { writeFile(b + "/Contents/_CodeSignature/CodeResources", ""); },
                  "file added: Contents/_CodeSignature/CodeResources"},
        Tampering{"AddedSymlink",
                  [](const std::string& b) {
                    // A new symlink is reported as an added file, just like a regular file.
                    fs::create_symlink("Main.html", b + "/Contents/Resources/Index.html");
                  },
                  "file added: Contents/Resources/Index.html"},
        Tampering{"RemovedFile",
                  [](const std::string& b) { fs::remove(b + "/Contents/Resources/bin/veldwayd"); },
                  "file missing: Contents/Resources/bin/veldwayd"},
        Tampering{"RemovedFolder", [](const std::string& b) { fs::remove_all(b + "/Contents/Frameworks"); },
                  "file missing: Contents/Frameworks/Lib.framework/Versions/A/Lib"},
        Tampering{"RetargetedSymlink",
                  [](const std::string& b) {
                    // Versions/B gets the same bytes as A, so the only difference verification can
                    // see is the target of the Current link.
                    const std::string link = b + "/Contents/Frameworks/Lib.framework/Versions/Current";
                    fs::remove(link);
                    fs::create_directory(b + "/Contents/Frameworks/Lib.framework/Versions/B");
                    writeFile(b + "/Contents/Frameworks/Lib.framework/Versions/B/Lib", "lib\n");
                    fs::create_directory_symlink("B", link);
                  },
                  "file modified: Contents/Frameworks/Lib.framework/Versions/Current"},
        Tampering{"SymlinkReplacedByTheFileItPointedTo",
                  [](const std::string& b) {
                    // The replacement holds exactly the bytes the link led to, so this case fails
                    // only if the link itself, and not just its target's content, is sealed.
                    const std::string link = b + "/Contents/Frameworks/Lib.framework/Lib";
                    fs::remove(link);
                    writeFile(link, "lib\n");
                  },
                  "file modified: Contents/Frameworks/Lib.framework/Lib"},
        Tampering{"IdentifierChangedInInfoPlist",
                  [](const std::string& b) { makeBundle(b, "org.example.Evil", "Veldway"); },
                  "file modified: Contents/Info.plist"},
        Tampering{"SignatureRemoved",
                  [](const std::string& b) { fs::remove_all(b + "/Contents/_CodeSignature"); },
                  "code object is not signed at all"},
        Tampering{"ManifestRemoved",
                  [](const std::string& b) { fs::remove(b + "/Contents/_CodeSignature/manifest.json"); },
                  "the signature has no manifest"},
        Tampering{"ManifestSignatureRemoved",
                  [](const std::string& b) { fs::remove(b + "/Contents/_CodeSignature/signature.json"); },
                  "the manifest is not signed"},
        // A manifest edited to match the changed file no longer matches its
        // signature.
        Tampering{"ManifestEditedToMatchAChange",
                  [](const std::string& b) {
                    writeFile(b + "/Contents/Resources/empty", " ");
                    const std::string manifest = b + "/Contents/_CodeSignature/manifest.json";
                    std::string text = readFile(manifest);
                    const std::string emptyDigest =
                        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
                    const std::string spaceDigest =
                        "36a9e7f1c95b82ffb99743e0c5c4ce95d83c9a430aac59f84ef3cbfab6145068";
                    // The first occurrence of one digest is swapped for the other, so the manifest
                    // agrees with the edited file. Only the signature check can then catch the
                    // edit. If the digest were absent, find would return npos and replace would
                    // throw, failing the case.
                    text.replace(text.find(emptyDigest), emptyDigest.size(), spaceDigest);
                    writeFile(manifest, text);
                  },
                  "the manifest's signature does not match it"},
        Tampering{"ManifestGarbled",
                  [](const std::string& b) {
                    // Truncated JSON is reported as an invalid signature, not as a changed file.
                    writeFile(b + "/Contents/_CodeSignature/manifest.json", "{\"files\":");
                  },
                  "invalid signature"},
        Tampering{"ManifestEntryOfUnknownKind",
                  [](const std::string& b) {
                    // A well-formed manifest whose only entry uses an unrecognized digest key is
                    // rejected as a whole.
                    writeFile(b + "/Contents/_CodeSignature/manifest.json",
                              R"({"format":1,"identifier":"dev.quillfern.Veldway","team":"7KQ4ZP2M9X",)"
                              R"("files":{"Contents/Info.plist":{"md5":"x"}}})");
                  },
                  "invalid signature"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RequirementCase {
  const char* name;
  std::string requirement;
  int status;
};

class CodesignRequirementTest : public CodesignTest, public testing::WithParamInterface<RequirementCase> {};

TEST_P(CodesignRequirementTest, ExitStatus) {
  ASSERT_EQ(sign(bundle_).status, 0);
  const ToolRun run = verify(bundle_, GetParam().requirement);
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  // Every failing status must come with some explanation in the output.
  EXPECT_NE(run.output, "");
}

// Identifier or team mismatches give 3. An unterminated quote, an "or" clause or an empty
// requirement give 2, before any check of the bundle.
INSTANTIATE_TEST_SUITE_P(
    Requirements, CodesignRequirementTest,
    testing::Values(
        RequirementCase{"WrongIdentifier", requirementFor("dev.quillfern.Veldway2"), 3},
        RequirementCase{"IdentifierOfTheExtension", requirementFor("dev.quillfern.veldway.Extension"), 3},
        RequirementCase{"WrongTeam", requirementFor(kIdentifier, "7KQ4ZP2M9Y"), 3},
        RequirementCase{"Malformed", "anchor apple generic and identifier \"dev.quillfern.Veldway", 2},
        RequirementCase{"UnsupportedClause", "anchor apple generic or identifier \"dev.quillfern.Veldway\"",
                        2},
        RequirementCase{"Empty", "", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CodesignTest, MalformedRequirementFailsEvenForAnUnsignedBundle) {
  // The bundle here is unsigned. A valid requirement gives 1 for it, as the next line shows, yet
  // the bad requirement still gives 2, so the requirement is parsed before the bundle is looked
  // at.
  EXPECT_EQ(verify(bundle_, "identifier").status, 2);
  EXPECT_EQ(verify(bundle_).status, 1);
}

TEST_F(CodesignTest, SignatureForAnotherIdentifierThanInfoPlistFails) {
  // The signature names an identifier other than Info.plist's CFBundleIdentifier. Verification
  // fails with status 1 even though the requirement matches the signed identifier.
  ASSERT_EQ(sign(bundle_, "org.example.Evil").status, 0);
  const ToolRun run = verify(bundle_, requirementFor("org.example.Evil"));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr("invalid Info.plist"));
}

TEST_F(CodesignTest, StrictRejectsLinksLeavingTheBundle) {
  // An absolute link pointing outside the bundle. Plain --verify accepts it; verify() adds
  // --strict and must then fail, naming the link.
  fs::create_symlink("/etc/hostname", bundle_ + "/Contents/Resources/outside");
  ASSERT_EQ(sign(bundle_).status, 0);
  EXPECT_EQ(runTool(VW_TEST_CODESIGN, {"--verify", bundle_}).status, 0);
  const ToolRun run = verify(bundle_);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr("Contents/Resources/outside"));
}

TEST_F(CodesignTest, ResigningAfterAChangeSealsTheNewState) {
  ASSERT_EQ(sign(bundle_).status, 0);
  writeFile(bundle_ + "/Contents/Resources/Main.html", "<html>v2</html>\n");
  // Editing a sealed file breaks the seal, and signing again must reseal the edited state.
  ASSERT_EQ(verify(bundle_).status, 1);
  ASSERT_EQ(sign(bundle_).status, 0);
  EXPECT_EQ(verify(bundle_).status, 0);
}

TEST_F(CodesignTest, CopyOfASignedBundleVerifiesWherever) {
  // The relocation copies the bundle before checking it.
  ASSERT_EQ(sign(bundle_).status, 0);
  const std::string copy = dir_ / "Veldway.vw-install.app";
  // copy_symlinks keeps links as links. Without it a recursive copy follows them and writes their
  // targets' contents, which is the kind of change the symlink-replacement case shows fails.
  fs::copy(bundle_, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  EXPECT_EQ(verify(copy).status, 0);
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int status;
};

class CodesignUsageTest : public testing::TestWithParam<UsageCase> {};

TEST_P(CodesignUsageTest, ExitStatus) {
  ScratchDir dir;
  // The bundle is made but never signed, so no case here reaches a successful verification.
  makeBundle(dir / "A.app", kIdentifier, "A");
  std::vector<std::string> args = GetParam().args;
  for (auto& a : args) {
    // Each argument equal to "BUNDLE" is replaced with the path of this test's bundle, since the
    // path is known only at run time.
    if (a == "BUNDLE") a = dir / "A.app";
  }
  EXPECT_EQ(runTool(VW_TEST_CODESIGN, args).status, GetParam().status);
}

// Usage errors exit 2: no mode or both, no path, no key, no identifier, an unknown option. A
// well-formed command that fails exits 1: a --team that differs from the certificate, a key that
// does not belong to the certificate, a missing path, or a path that is not a bundle. --help exits
// 0.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CodesignUsageTest,
    testing::Values(
        UsageCase{"NoMode", {"BUNDLE"}, 2}, UsageCase{"BothModes", {"--sign", "--verify", "BUNDLE"}, 2},
        UsageCase{"NoPath", {"--verify"}, 2},
        UsageCase{"SignWithoutKey", {"--sign", "--identifier", kIdentifier, "--team", kTeam, "BUNDLE"}, 2},
        UsageCase{
            "SignWithoutIdentifier", {"--sign", "--key", kKey, "--certificate", kCertificate, "BUNDLE"}, 2},
        UsageCase{"SignForAnotherTeam",
                  {"--sign", "--key", kKey, "--certificate", kCertificate, "--identifier", kIdentifier,
                   "--team", "OTHERTEAM0", "BUNDLE"},
                  1},
        UsageCase{"SignWithAKeyOfAnotherCertificate",
                  {"--sign", "--key", std::string(VW_TEST_SIGNING_DIR) + "/update.key", "--certificate",
                   kCertificate, "--identifier", kIdentifier, "BUNDLE"},
                  1},
        UsageCase{"UnknownOption", {"--verify", "--frobnicate", "BUNDLE"}, 2},
        UsageCase{"MissingPath", {"--verify", "/nonexistent/Veldway.app"}, 1},
        UsageCase{
            "SignNotABundle",
            {"--sign", "--key", kKey, "--certificate", kCertificate, "--identifier", "x", "/etc/hostname"},
            1},
        UsageCase{"Help", {"--help"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw::test
