// codesign: stands in for the platform's code-signing tool on Linux.
//
// A signature here is a manifest inside the bundle
// (Contents/_CodeSignature/manifest.json) naming the signer's identifier
// and team and sealing every other file by its SHA-256 digest, signed with
// an Ed25519 key whose certificate names the team. Verification fails on any
// added, removed or modified file, on a manifest the certificate's key did
// not sign, on an identifier that is not the bundle's own
// CFBundleIdentifier, and on a failed requirement. The requirement's anchor
// holds only for certificates issued by the root key built into this tool.
//
// Exit status, as the platform's tool reports it: 0 success, 1 the signature
// is missing or does not verify (or signing failed), 2 bad arguments or a
// requirement that does not parse, 3 the bundle does not satisfy the
// requirement given with -R.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "codesign/requirement.h"
#include "codesign/seal.h"
#include "codesign/signature.h"
#include "codesign/trusted_root.h"
#include "linux/bundle/linux_bundle.h"
#include "linux/crypto/signing.h"
#include "linux/files/read_file.h"

namespace {

namespace fs = std::filesystem;
using vw::codesign::Requirement;
using vw::codesign::SignatureCheck;

// Exit statuses. worse() in main ranks them: kFailed beats kRequirementFailed, and
// kRequirementFailed beats kOk. kUsage only ends the run early and is never ranked.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kRequirementFailed = 3;

// Printed to stdout for -h/--help and to stderr after every usage error.
constexpr const char* kHelp =
    "usage: codesign --sign --key KEY --certificate CERT --identifier ID [--team TEAM] PATH ...\n"
    "       codesign --verify [--deep] [--strict] [-R=REQUIREMENT | -R FILE] PATH ...\n"
    "\n"
    "Stands in for the platform's code-signing tool (/usr/bin/codesign) on Linux.\n"
    "A signature is the manifest Contents/_CodeSignature/manifest.json inside an\n"
    "application bundle (the signing identifier, the team, and the SHA-256 digest of\n"
    "every other file; symbolic links by their target) and, beside it,\n"
    "signature.json: the manifest's Ed25519 signature and the signing certificate.\n"
    "\n"
    "  -s, --sign            seal the bundle as it is now and sign the manifest\n"
    "      --key KEY         the signing key, an Ed25519 private key (PEM) (with --sign)\n"
    "      --certificate CERT\n"
    "                        the key's certificate (PEM); its subject OU is the team\n"
    "  -i, --identifier ID   signing identifier (with --sign)\n"
    "      --team TEAM       refuse to sign unless the certificate names this team\n"
    "  -v, --verify          check the bundle against its manifest: the manifest signed\n"
    "                        by the certificate's key, every file present, unchanged,\n"
    "                        none added; the identifier equal to the bundle's\n"
    "                        CFBundleIdentifier\n"
    "      --deep            accepted; the manifest already covers nested code\n"
    "      --strict          also reject symbolic links that point outside the bundle\n"
    "  -R=TEXT, -R FILE      also test a requirement, given inline after '=' or in a\n"
    "                        file; understood, joined by 'and':\n"
    "                          anchor apple generic    the certificate was issued by the\n"
    "                                                  root key built into this tool\n"
    "                          identifier \"ID\"         the signing identifier\n"
    "                          certificate leaf[subject.OU] = \"TEAM\"\n"
    "                                                  the team the certificate names\n"
    "  -h, --help            this text\n"
    "\n"
    "Keys and certificates are made with the build's signtool (not shipped in the\n"
    "bundle):\n"
    "  signtool make-root --key root.key --certificate root.pem\n"
    "  signtool make-signing-key --root-key root.key --root-certificate root.pem \\\n"
    "           --team TEAM --key team.key --certificate team.pem\n"
    "  signtool trusted-root-header root.pem trusted_root.h   (built into codesign)\n"
    "A development build makes its own root and team key in its build folder and\n"
    "signs Veldway.app with them; a release build is configured with the release\n"
    "root's public key (VW_CODESIGN_ROOT) and signing key and certificate\n"
    "(VW_CODESIGN_KEY, VW_CODESIGN_CERTIFICATE). Private keys never go into a bundle.\n"
    "\n"
    "Exit status: 0 success; 1 not signed, or the signature does not verify, or\n"
    "signing failed; 2 bad arguments or a requirement that does not parse; 3 the\n"
    "bundle does not satisfy the requirement.\n";

// Filled by main's argument loop. Exactly one of sign and verify must end up true. identifier, key
// and certificate are checked only when signing. requirementArg keeps a leading '=' so
// requirementText can tell inline text from a file name.
struct Options {
  bool sign = false;
  bool verify = false;
  bool strict = false;
  std::optional<std::string> identifier;
  std::optional<std::string> team;
  std::optional<std::string> key;
  std::optional<std::string> certificate;
  std::optional<std::string> requirementArg;  // as given after -R
  std::vector<std::string> paths;
};

// Returns kUsage so a caller can write `return usage(...)` in one step.
int usage(const std::string& message) {
  std::cerr << "codesign: " << message << "\n" << kHelp;
  return kUsage;
}

// Drops trailing slashes but never empties the path: "Veldway.app//" becomes "Veldway.app", while
// "/" stays "/".
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Requirement text for the value after -R: inline after a leading '=', else
// the contents of the file it names.
std::optional<std::string> requirementText(const std::string& arg, std::string* error) {
  // "=anchor apple generic" yields the text "anchor apple generic". Any other value, including an
  // empty one, is read as a file. An unreadable file leaves an empty result and sets *error, which
  // main reports as a requirement that does not parse.
  if (!arg.empty() && arg[0] == '=') return arg.substr(1);
  auto text = vw::readWholeFile(arg);
  if (!text) *error = arg + ": cannot read requirement file";
  return text;
}

// A bundle is a directory with a Contents subdirectory. The error_code overloads make a missing or
// unreadable path give false instead of throwing.
bool isBundle(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && fs::is_directory(path / "Contents", ec);
}

// Dereferences options.identifier without checking it; main has already required it to be present
// and non-empty.
int sign(const std::string& path, const Options& options, const vw::codesign::SigningKey& key) {
  if (!isBundle(path)) {
    std::cerr << path << ": bundle format unrecognized, invalid, or unsuitable\n";
    return kFailed;
  }
  std::string error;
  if (!vw::codesign::signBundle(path, *options.identifier, key, &error)) {
    std::cerr << path << ": " << error << "\n";
    return kFailed;
  }
  return kOk;
}

// The checks run in a fixed order: existence, bundle shape, signature, seal, identifier, optional
// link check, then requirement. Only the last returns kRequirementFailed, so exit 3 always means
// the signature itself verified.
int verify(const std::string& path, const Options& options, const std::optional<Requirement>& requirement) {
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling symlink counts as existing. It then
  // fails the bundle check instead of being reported missing.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    std::cerr << path << ": No such file or directory\n";
    return kFailed;
  }
  if (!isBundle(path)) {
    std::cerr << path << ": bundle format unrecognized, invalid, or unsuitable\n";
    return kFailed;
  }
  // Views the built-in root key bytes without copying. sizeof gives the full length only because
  // kTrustedRootKey is an array rather than a pointer.
  const std::string_view trustedRoot(reinterpret_cast<const char*>(vw::codesign::kTrustedRootKey),
                                     sizeof vw::codesign::kTrustedRootKey);
  const SignatureCheck signature = vw::codesign::checkSignature(path, trustedRoot);
  // Both failure statuses return kFailed here; only kValid goes on to the seal check.
  switch (signature.status) {
    case SignatureCheck::Status::kAbsent:
      std::cerr << path << ": code object is not signed at all\n";
      return kFailed;
    case SignatureCheck::Status::kInvalid:
      std::cerr << path << ": invalid signature (code or signature have been modified)\n"
                << "reason: " << signature.reason << "\n";
      return kFailed;
    case SignatureCheck::Status::kValid:
      break;
  }
  const auto& manifest = signature.manifest;

  std::string error;
  // Recomputes the seal from the files on disk now, to be compared with the sealed list in the
  // signed manifest.
  auto actual = vw::codesign::computeSeal(path, &error);
  if (!actual) {
    std::cerr << path << ": " << error << "\n";
    return kFailed;
  }
  // Reports every difference, grouped as all added files, then modified, then missing, and not
  // just the first one found.
  const auto diff = vw::codesign::compareSeals(manifest.files, *actual);
  if (!diff.empty()) {
    std::cerr << path << ": a sealed resource is missing or invalid\n";
    for (const auto& f : diff.added) std::cerr << "file added: " << f << "\n";
    for (const auto& f : diff.modified) std::cerr << "file modified: " << f << "\n";
    for (const auto& f : diff.missing) std::cerr << "file missing: " << f << "\n";
    return kFailed;
  }

  // The seal covers Info.plist, so this reads the signed identifier.
  const auto bundleIdentifier = vw::LinuxBundle(path).infoValue("CFBundleIdentifier");
  // A missing key, a non-string value and a mismatched identifier all give the same message and
  // kFailed.
  if (!bundleIdentifier || !bundleIdentifier->is_string() ||
      bundleIdentifier->get<std::string>() != manifest.signer.identifier) {
    std::cerr << path << ": invalid Info.plist (plist or signature have been modified)\n";
    return kFailed;
  }

  // Runs only after the seal has matched, so the links it inspects are exactly the signed ones.
  if (options.strict) {
    const auto leaving = vw::codesign::linksLeavingBundle(*actual);
    if (!leaving.empty()) {
      std::cerr << path << ": invalid destination for symbolic link in bundle\n";
      for (const auto& f : leaving) std::cerr << "link: " << f << "\n";
      return kFailed;
    }
  }

  // When the signer is not anchored, the message carries anchorProblem. This is the only place
  // that value is shown.
  if (requirement && !requirement->isSatisfiedBy(signature.signer)) {
    std::cerr << path << ": test-requirement: code failed to satisfy specified code requirement(s)\n"
              << "signed as " << signature.signer.identifier << " by team " << signature.signer.team << "; "
              << (signature.signer.anchored ? "certificate issued by the trusted root"
                                            : "not anchored: " + signature.anchorProblem)
              << "\n";
    return kRequirementFailed;
  }
  return kOk;
}

}  // namespace

// Options may come in any order, and paths may sit between them. Modes and required values are
// checked only after the whole argument list is read.
int main(int argc, char** argv) {
  Options options;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Accepts "--team T", a short form such as "-i T", or "--team=T" (giving "T"). It advances i
    // when it takes the next argument. A name given as the last argument yields nullopt, and each
    // caller turns that into a usage error.
    auto valueOf = [&](const std::string& longName,
                       const std::string& shortName) -> std::optional<std::string> {
      if (a == longName || (!shortName.empty() && a == shortName)) {
        if (i + 1 >= args.size()) return std::nullopt;
        return args[++i];
      }
      if (a.rfind(longName + "=", 0) == 0) return a.substr(longName.size() + 1);
      return std::nullopt;
    };
    if (a == "-h" || a == "--help") {
      std::cout << kHelp;
      return kOk;
    } else if (a == "-s" || a == "--sign") {
      options.sign = true;
    } else if (a == "-v" || a == "--verify") {
      options.verify = true;
    } else if (a == "--deep") {
    } else if (a == "--strict" || a.rfind("--strict=", 0) == 0) {
      // A value after "--strict=" is ignored; any such form just turns strict on.
      options.strict = true;
    } else if (a.rfind("-R", 0) == 0 && a.rfind("--", 0) != 0) {
      // -R=TEXT keeps its '=' (inline text); -R FILE names a file.
      if (a.size() > 2) {
        // "-R=text" keeps "=text" as inline requirement text, and "-Rreq.txt" names the file
        // "req.txt". The "--" guard keeps long options from matching here.
        options.requirementArg = a.substr(2);
      } else if (i + 1 < args.size()) {
        options.requirementArg = args[++i];
      } else {
        return usage("-R needs a requirement");
      }
    } else if (a == "--test-requirement" || a.rfind("--test-requirement=", 0) == 0) {
      // The value is passed on unchanged. "--test-requirement=X" therefore reads X as a file
      // unless X itself starts with '='.
      auto v = valueOf("--test-requirement", "");
      if (!v) return usage("--test-requirement needs a requirement");
      options.requirementArg = *v;
    } else if (a == "-i" || a == "--identifier" || a.rfind("--identifier=", 0) == 0) {
      options.identifier = valueOf("--identifier", "-i");
      if (!options.identifier) return usage("--identifier needs a value");
    } else if (a == "--team" || a.rfind("--team=", 0) == 0) {
      options.team = valueOf("--team", "");
      if (!options.team) return usage("--team needs a value");
    } else if (a == "--key" || a.rfind("--key=", 0) == 0) {
      options.key = valueOf("--key", "");
      if (!options.key) return usage("--key needs a file");
    } else if (a == "--certificate" || a.rfind("--certificate=", 0) == 0) {
      options.certificate = valueOf("--certificate", "");
      if (!options.certificate) return usage("--certificate needs a file");
    } else if (a == "--") {
      // Everything after "--" is a path, even if it starts with '-'.
      for (++i; i < args.size(); ++i) options.paths.push_back(withoutTrailingSlashes(args[i]));
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown option " + a);
    } else {
      options.paths.push_back(withoutTrailingSlashes(a));
    }
  }

  // Rejects both modes given together and neither given.
  if (options.sign == options.verify) return usage("give exactly one of --sign and --verify");
  if (options.paths.empty()) return usage("no path given");

  int status = kOk;
  // Example: per-path results 3, 1, 0 leave status at 3, then 1, then still 1.
  auto worse = [&status](int s) {
    if (s == kRequirementFailed && status == kOk) status = s;
    if (s == kFailed) status = s;
  };

  if (options.sign) {
    // An empty identifier (for example "--identifier=") is refused just like a missing one.
    if (!options.identifier || options.identifier->empty()) return usage("--sign needs --identifier");
    if (!options.key || !options.certificate) return usage("--sign needs --key and --certificate");
    vw::codesign::SigningKey key;
    auto privateKey = vw::readWholeFile(*options.key);
    auto certificate = vw::readWholeFile(*options.certificate);
    if (!privateKey || !certificate) {
      // When both files fail to read, only the key file is named.
      std::cerr << "codesign: " << (privateKey ? *options.certificate : *options.key) << ": cannot read\n";
      return kFailed;
    }
    key = {std::move(*privateKey), std::move(*certificate)};
    // The team is checked once, before any path is signed, so a mismatch leaves every bundle
    // untouched.
    if (options.team) {
      std::string error;
      auto parsed = vw::crypto::readCertificate(key.certificatePem, &error);
      if (!parsed || parsed->organizationalUnit != *options.team) {
        std::cerr << "codesign: " << *options.certificate << " does not name the team " << *options.team
                  << (parsed ? "" : ": " + error) << "\n";
        return kFailed;
      }
    }
    // Every path is attempted even after one fails; the worst status is returned.
    for (const auto& path : options.paths) worse(sign(path, options, key));
    return status;
  }

  std::optional<Requirement> requirement;
  if (options.requirementArg) {
    std::string error;
    auto text = requirementText(*options.requirementArg, &error);
    // Parsed once before any path is verified. A parse failure ends the run with kUsage, and no
    // bundle is checked.
    if (text) requirement = Requirement::parse(*text, &error);
    if (!requirement) {
      std::cerr << "codesign: couldn't parse requirement: " << error << "\n";
      return kUsage;
    }
  }
  // The same parsed requirement is tested against every path.
  for (const auto& path : options.paths) worse(verify(path, options, requirement));
  return status;
}
