/*
 * Writes and checks a bundle's code signature, and builds the text that an update signature
 * covers. signBundle seals the bundle, renders the manifest, signs those exact bytes, and writes
 * the signature file and then the manifest. checkSignature reads both files back, verifies the
 * bytes before parsing them, and reports who signed. updateSigningText seals the whole bundle,
 * signature files included, under a fixed first line. Paths and formats come from the seal
 * functions, so signing and checking agree on them.
 */
#include "codesign/signature.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "linux/crypto/signing.h"
#include "linux/files/read_file.h"

namespace vw::codesign {
namespace fs = std::filesystem;
namespace {

constexpr int kSignatureFormat = 1;

bool writeAtomically(const fs::path& target, const std::string& text, std::string* error) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    *error = target.parent_path().string() + ": " + ec.message();
    return false;
  }
  // The temporary sits beside the target, so the rename stays within one folder and replaces the
  // target in one step. A reader sees either the old file or the new one.
  const fs::path temporary = target.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    // The stream state is checked after flushing, so a failed write is caught before the rename.
    if (!out) {
      *error = temporary.string() + ": cannot write";
      fs::remove(temporary, ec);
      return false;
    }
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    *error = target.string() + ": " + ec.message();
    fs::remove(temporary, ec);
    return false;
  }
  return true;
}

}  // namespace

bool signBundle(const fs::path& bundle, const std::string& identifier, const SigningKey& key,
                std::string* error) {
  auto certificate = crypto::readCertificate(key.certificatePem, error);
  if (!certificate) return false;
  // The certificate must name a team and must carry the private key's own public key. Both are
  // checked before the bundle is read or anything is written.
  if (certificate->organizationalUnit.empty()) {
    *error = "the certificate names no team (subject OU)";
    return false;
  }
  auto publicKey = crypto::publicKeyOf(key.privateKeyPem, error);
  if (!publicKey) return false;
  if (*publicKey != certificate->publicKey) {
    *error = "the key does not belong to the certificate";
    return false;
  }
  // The default scope is kCode, so the manifest and signature being replaced are not part of the
  // seal they describe.
  auto seal = computeSeal(bundle, error);
  if (!seal) return false;
  auto text = manifestText({{identifier, certificate->organizationalUnit}, std::move(*seal)}, error);
  if (!text) return false;
  // The signed bytes are exactly *text, which is also written as the manifest, so checkSignature
  // can verify the file's bytes unchanged.
  auto signature = crypto::sign(key.privateKeyPem, *text, error);
  if (!signature) return false;
  const nlohmann::json doc = {{"format", kSignatureFormat},
                              {"certificate", key.certificatePem},
                              {"signature", crypto::toBase64(*signature)}};
  // The signature first: until the manifest follows, the pair does not verify.
  return writeAtomically(signaturePath(bundle), doc.dump(2) + "\n", error) &&
         writeAtomically(manifestPath(bundle), *text, error);
}

SignatureCheck checkSignature(const fs::path& bundle, std::string_view trustedRoot) {
  SignatureCheck check;
  // Each failure returns a copy of check with status kInvalid and a reason, while manifest and
  // signer stay empty.
  auto invalid = [&check](std::string reason) {
    check.status = SignatureCheck::Status::kInvalid;
    check.reason = std::move(reason);
    return check;
  };
  const auto manifest = vw::readWholeFile(manifestPath(bundle).string());
  const auto signatureFile = vw::readWholeFile(signaturePath(bundle).string());
  if (!manifest && !signatureFile) return check;  // never signed
  // Only one of the two files being present counts as invalid, not as absent.
  if (!manifest) return invalid("the signature has no manifest");
  if (!signatureFile) return invalid("the manifest is not signed");

  const nlohmann::json doc = nlohmann::json::parse(*signatureFile, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.value("format", 0) != kSignatureFormat || !doc.contains("certificate") ||
      !doc["certificate"].is_string() || !doc.contains("signature") || !doc["signature"].is_string())
    return invalid("the signature file is malformed");
  const std::string certificatePem = doc["certificate"].get<std::string>();
  std::string error;
  auto certificate = crypto::readCertificate(certificatePem, &error);
  if (!certificate) return invalid("unreadable signing certificate: " + error);
  auto signature = crypto::fromBase64(doc["signature"].get<std::string>());
  // The raw manifest bytes are verified before they are parsed, so parseManifest only ever sees
  // signed text.
  if (!signature || !crypto::verify(certificate->publicKey, *manifest, *signature))
    return invalid("the manifest's signature does not match it");

  auto parsed = parseManifest(*manifest);
  if (!parsed) return invalid("the signed manifest is malformed");
  // The team is taken from the certificate and must match the manifest. The identifier comes only
  // from the manifest.
  if (parsed->signer.team != certificate->organizationalUnit)
    return invalid("the manifest's team is not the signing certificate's");

  // kValid speaks only for the signature. anchored may still be false, with anchorProblem
  // explaining why, and the seal is not compared with the disk here.
  check.status = SignatureCheck::Status::kValid;
  check.signer = {parsed->signer.identifier, certificate->organizationalUnit,
                  crypto::isIssuedBy(certificatePem, trustedRoot, &check.anchorProblem)};
  check.manifest = std::move(*parsed);
  return check;
}

std::optional<std::string> updateSigningText(const fs::path& bundle, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(bundle / "Contents", ec)) {
    *error = bundle.string() + " is not a bundle";
    return std::nullopt;
  }
  // kWholeBundle includes the code signature files. The paths are bundle-relative, so the text
  // does not depend on where the bundle lies.
  auto seal = computeSeal(bundle, error, SealScope::kWholeBundle);
  if (!seal) return std::nullopt;
  auto text = sealText(*seal, error);
  if (!text) return std::nullopt;
  // The fixed first line followed by the sorted seal JSON is exactly what sign-update signs. Any
  // change to either changes the signature.
  return "veldway-update-1\n" + *text;
}

}  // namespace vw::codesign
