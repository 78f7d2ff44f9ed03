#pragma once

#include <optional>
#include <string>
#include <string_view>

// Ed25519 keys, signatures and X.509 certificates.
//
// Keys travel as PEM text (PKCS#8 private keys, SubjectPublicKeyInfo public
// keys) or, where a fixed-size value is handier (Info.plist, a header built
// into a tool), as the raw 32-byte public key. Signatures are the raw 64
// bytes Ed25519 produces. Nothing here keeps state; every call is
// thread-safe.
namespace vw::crypto {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

// A fresh private key as PEM text.
std::optional<std::string> newPrivateKey(std::string* error);

// The raw public key of a PEM private key, public key or certificate.
std::optional<std::string> publicKeyOf(std::string_view pem, std::string* error);

// The public key as PEM text ("-----BEGIN PUBLIC KEY-----").
std::optional<std::string> publicKeyPem(std::string_view rawPublicKey, std::string* error);

// The raw signature of `message` made with a PEM private key.
std::optional<std::string> sign(std::string_view privateKeyPem, std::string_view message, std::string* error);

// Whether `signature` is the raw public key's signature of `message`.
bool verify(std::string_view rawPublicKey, std::string_view message, std::string_view signature);

// What a certificate says about its subject.
struct Certificate {
  std::string commonName;
  std::string organizationalUnit;  // empty when the subject has none
  std::string publicKey;           // raw
};

struct CertificateRequest {
  std::string commonName;
  std::string organizationalUnit;  // left out when empty
  bool authority = false;          // may issue certificates of its own
  int days = 3650;
};

// A PEM certificate for `subjectPublicKey` (raw) signed with the issuer's PEM
// private key. `issuerCertificatePem` names the issuer; without it the
// certificate is self-signed and must be made with the subject's own key.
std::optional<std::string> issueCertificate(const CertificateRequest& request,
                                            std::string_view subjectPublicKey,
                                            std::string_view issuerPrivateKeyPem,
                                            std::optional<std::string_view> issuerCertificatePem,
                                            std::string* error);

std::optional<Certificate> readCertificate(std::string_view pem, std::string* error);

// Whether the PEM certificate was signed by the raw public key and is valid
// today; `why` says what is wrong when it is not.
bool isIssuedBy(std::string_view certificatePem, std::string_view issuerPublicKey, std::string* why);

std::string toBase64(std::string_view bytes);
std::optional<std::string> fromBase64(std::string_view text);

}  // namespace vw::crypto
