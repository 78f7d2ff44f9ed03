#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "codesign/seal.h"

namespace vw::codesign {

// A signing identity on disk: the Ed25519 private key and the certificate
// that names its team, both PEM.
struct SigningKey {
  std::string privateKeyPem;
  std::string certificatePem;
};

// Seals the bundle as it is now and signs the manifest with `key`: writes
// Contents/_CodeSignature/manifest.json and signature.json (each atomically).
// The team recorded is the certificate's subject OU; a certificate without
// one cannot sign. False with a reason when anything fails.
bool signBundle(const std::filesystem::path& bundle, const std::string& identifier, const SigningKey& key,
                std::string* error);

// What a bundle's signature says, before its seal is compared with the files.
struct SignatureCheck {
  enum class Status {
    kValid,    // the manifest is signed by the key of the certificate it carries
    kAbsent,   // never signed
    kInvalid,  // a signature is there but does not hold; see `reason`
  } status = Status::kAbsent;
  std::string reason;
  Manifest manifest;
  // Identifier from the manifest, team from the certificate, and whether the
  // certificate was issued by `trustedRoot` (if not, `anchorProblem` says why).
  SigningIdentity signer;
  std::string anchorProblem;
};

// Reads and checks the signature of `bundle` against the raw Ed25519 root
// public key this tool trusts.
SignatureCheck checkSignature(const std::filesystem::path& bundle, std::string_view trustedRoot);

// What an update signature covers: every entry of the bundle as it is now,
// the code signature included, in one text that does not depend on where the
// bundle lies. Nothing, with a reason, when the bundle cannot be read.
std::optional<std::string> updateSigningText(const std::filesystem::path& bundle, std::string* error);

}  // namespace vw::codesign
