/*
 * Ed25519 key, signature and X.509 certificate operations on OpenSSL, passing keys as PEM text or
 * as raw 32-byte public keys. Each OpenSSL object is held in a unique_ptr with its matching free
 * function, so every early return releases it. Small parsers (readPrivateKey, readX509,
 * rawPublicKey, rawOf) feed the public calls, and their failures go through failure(), which
 * appends OpenSSL's last reason and clears the thread's error queue so a later call does not
 * report a stale reason. The error out-parameter is optional: setError writes only when it is
 * non-null.
 */
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "linux/crypto/signing.h"

namespace vw::crypto {
namespace {

// The free function is part of the deleter's type, so each pointer alias carries no extra state.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
// BIO_free returns int, so this void wrapper is what fits the Deleter's function-pointer
// parameter.
void freeBio(BIO* b) { BIO_free(b); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, freeBio>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The reason OpenSSL gives for its last failure, with `what` in front; the
// error queue is left empty for the next call on this thread.
std::string failure(const std::string& what) {
  std::string text = what;
  // ERR_peek_last_error leaves the entry queued; ERR_clear_error below empties the queue once the
  // text is taken.
  if (unsigned long code = ERR_peek_last_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += " (" + std::string(buffer) + ")";
  }
  ERR_clear_error();
  return text;
}

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

BioPtr memoryBio(std::string_view text) {
  // A read-only BIO over the caller's bytes; the view must outlive the BIO, which each caller
  // drops before returning.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied out before the BIO
  // is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

bool isEd25519(EVP_PKEY* key) { return key && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519; }

KeyPtr rawPublicKey(std::string_view raw) {
  // Any length other than 32 yields null without calling OpenSSL.
  if (raw.size() != kPublicKeySize) return nullptr;
  return KeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
}

KeyPtr readPrivateKey(std::string_view pem, std::string* error) {
  auto bio = memoryBio(pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // A parse failure gives null, which isEd25519 also rejects, so unreadable PEM and keys of
  // another type share this message.
  if (!isEd25519(key.get())) {
    setError(error, failure("not an Ed25519 private key"));
    return nullptr;
  }
  return key;
}

X509Ptr readX509(std::string_view pem, std::string* error) {
  auto bio = memoryBio(pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) setError(error, failure("not a PEM certificate"));
  return cert;
}

std::optional<std::string> rawOf(EVP_PKEY* key, std::string* error) {
  if (!isEd25519(key)) {
    setError(error, failure("not an Ed25519 key"));
    return std::nullopt;
  }
  std::string raw(kPublicKeySize, '\0');
  std::size_t size = raw.size();
  // size is in and out: OpenSSL writes the length it produced, and anything but 32 is refused.
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
      size != kPublicKeySize) {
    setError(error, failure("cannot read the public key"));
    return std::nullopt;
  }
  return raw;
}

std::optional<std::string> nameEntry(X509_NAME* name, int nid, std::string* error) {
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  // An absent entry is not an error but an empty string, which is how Certificate reports a
  // subject with no OU.
  if (index < 0) return std::string();
  // Two entries of the same kind would leave it open which one counts.
  if (X509_NAME_get_index_by_NID(name, nid, index) >= 0) {
    setError(error, std::string("the subject names more than one ") + OBJ_nid2sn(nid));
    return std::nullopt;
  }
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the buffer itself; it is copied into text and released with
  // OPENSSL_free.
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (length < 0) {
    setError(error, failure("unreadable subject"));
    return std::nullopt;
  }
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // No configuration database is attached, so the extension value is parsed only from the text
  // given; the context names issuer and subject for extensions that refer to them.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

}  // namespace

std::optional<std::string> newPrivateKey(std::string* error) {
  // No cipher is passed to the PEM writer, so the key comes out as unencrypted PKCS#8 text.
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!key || !out ||
      PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    setError(error, failure("cannot make a key"));
    return std::nullopt;
  }
  return bioText(out.get());
}

std::optional<std::string> publicKeyOf(std::string_view pem, std::string* error) {
  // Chooses by PEM header: a certificate first, then any "PRIVATE KEY" block, otherwise a
  // SubjectPublicKeyInfo public key.
  if (pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
    X509Ptr cert = readX509(pem, error);
    if (!cert) return std::nullopt;
    return rawOf(X509_get0_pubkey(cert.get()), error);
  }
  if (pem.find("PRIVATE KEY-----") != std::string_view::npos) {
    KeyPtr key = readPrivateKey(pem, error);
    if (!key) return std::nullopt;
    return rawOf(key.get(), error);
  }
  auto bio = memoryBio(pem);
  KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    setError(error, failure("not a PEM key or certificate"));
    return std::nullopt;
  }
  return rawOf(key.get(), error);
}

std::optional<std::string> publicKeyPem(std::string_view rawPublic, std::string* error) {
  KeyPtr key = rawPublicKey(rawPublic);
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!key || !out || PEM_write_bio_PUBKEY(out.get(), key.get()) != 1) {
    setError(error, failure("not an Ed25519 public key"));
    return std::nullopt;
  }
  return bioText(out.get());
}

std::optional<std::string> sign(std::string_view privateKeyPem, std::string_view message,
                                std::string* error) {
  KeyPtr key = readPrivateKey(privateKeyPem, error);
  if (!key) return std::nullopt;
  MdCtxPtr context(EVP_MD_CTX_new());
  // Ed25519 signs the whole message in one pass with no separate digest, hence the null digest and
  // the one-shot EVP_DigestSign.
  std::string signature(kSignatureSize, '\0');
  std::size_t size = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != kSignatureSize) {
    setError(error, failure("cannot sign"));
    return std::nullopt;
  }
  return signature;
}

bool verify(std::string_view rawPublic, std::string_view message, std::string_view signature) {
  KeyPtr key = rawPublicKey(rawPublic);
  MdCtxPtr context(EVP_MD_CTX_new());
  // Short-circuits in order, so a signature of the wrong length is refused before any OpenSSL
  // verification; every failure is just false, with no reason.
  const bool valid =
      key && context && signature.size() == kSignatureSize &&
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  // A failed verification leaves entries on the error queue; clearing them keeps them out of a
  // later failure() text.
  ERR_clear_error();
  return valid;
}

std::optional<std::string> issueCertificate(const CertificateRequest& request,
                                            std::string_view subjectPublicKey,
                                            std::string_view issuerPrivateKeyPem,
                                            std::optional<std::string_view> issuerCertificatePem,
                                            std::string* error) {
  KeyPtr issuerKey = readPrivateKey(issuerPrivateKeyPem, error);
  if (!issuerKey) return std::nullopt;
  KeyPtr subjectKey = rawPublicKey(subjectPublicKey);
  if (!subjectKey) {
    setError(error, "the subject's key is not an Ed25519 public key");
    return std::nullopt;
  }
  X509Ptr issuer;
  if (issuerCertificatePem) {
    issuer = readX509(*issuerCertificatePem, error);
    if (!issuer) return std::nullopt;
    // Confirms the issuer's private key matches the public key in the issuer's certificate before
    // anything is signed.
    if (X509_check_private_key(issuer.get(), issuerKey.get()) != 1) {
      setError(error, failure("the issuer's key does not belong to the issuer's certificate"));
      return std::nullopt;
    }
  } else if (EVP_PKEY_eq(issuerKey.get(), subjectKey.get()) != 1) {
    setError(error, "a self-signed certificate must be signed with the subject's own key");
    ERR_clear_error();
    return std::nullopt;
  }

  X509Ptr cert(X509_new());
  BnPtr serial(BN_new());
  X509_NAME* subject = cert ? X509_get_subject_name(cert.get()) : nullptr;
  // Each step runs only if the one before it succeeded. The serial holds at most 63 random bits,
  // so it stays positive and fits in eight bytes. notAfter is request.days from now, and when
  // self-signed the issuer name is the subject name itself. X509_sign gets no digest, as Ed25519
  // requires.
  const bool built =
      cert && serial && subject && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      // An hour back, so a clock that is a little behind still accepts it.
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), request.days, 0, nullptr) != nullptr &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1,
                                 0) == 1 &&
      (request.organizationalUnit.empty() ||
       X509_NAME_add_entry_by_txt(subject, "OU", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(request.organizationalUnit.c_str()),
                                  -1, -1, 0) == 1) &&
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer.get()) : subject) == 1 &&
      X509_set_pubkey(cert.get(), subjectKey.get()) == 1 &&
      addExtension(cert.get(), issuer ? issuer.get() : cert.get(), NID_basic_constraints,
                   request.authority ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
      addExtension(cert.get(), issuer ? issuer.get() : cert.get(), NID_key_usage,
                   request.authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
      X509_sign(cert.get(), issuerKey.get(), nullptr) > 0;
  // A failed build also arrives here, so the message carries OpenSSL's reason for whichever step
  // stopped.
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!built || !out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    setError(error, failure("cannot make the certificate"));
    return std::nullopt;
  }
  return bioText(out.get());
}

std::optional<Certificate> readCertificate(std::string_view pem, std::string* error) {
  X509Ptr cert = readX509(pem, error);
  if (!cert) return std::nullopt;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  auto commonName = nameEntry(subject, NID_commonName, error);
  // Each step runs only when the previous one returned a value, so the first failure's error text
  // is the one kept.
  auto unit = commonName ? nameEntry(subject, NID_organizationalUnitName, error) : std::nullopt;
  auto key = unit ? rawOf(X509_get0_pubkey(cert.get()), error) : std::nullopt;
  if (!key) return std::nullopt;
  // key being set implies unit and commonName are set too, so all three dereferences hold values.
  return Certificate{std::move(*commonName), std::move(*unit), std::move(*key)};
}

bool isIssuedBy(std::string_view certificatePem, std::string_view issuerPublicKey, std::string* why) {
  X509Ptr cert = readX509(certificatePem, why);
  if (!cert) return false;
  KeyPtr issuer = rawPublicKey(issuerPublicKey);
  // X509_verify checks only the signature against the raw key; issuer name and extensions are not
  // compared.
  if (!issuer || X509_verify(cert.get(), issuer.get()) != 1) {
    ERR_clear_error();
    setError(why, "the certificate was not issued by the trusted root");
    return false;
  }
  // X509_cmp_current_time: -1 when the time lies before now, 1 after.
  if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) != -1) {
    setError(why, "the certificate is not valid yet");
    return false;
  }
  // X509_cmp_current_time returns 0 on an unreadable time, which fails both checks.
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) != 1) {
    setError(why, "the certificate has expired");
    return false;
  }
  return true;
}

std::string toBase64(std::string_view bytes) {
  // Four characters per three bytes, rounded up, plus one for the NUL that EVP_EncodeBlock writes;
  // e.g. 5 bytes give 4*2+1 = 9 slots and n = 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // Keeping only n characters drops that trailing NUL.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::optional<std::string> fromBase64(std::string_view text) {
  std::string compact;
  // Whitespace is dropped so wrapped base64 text decodes.
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact += c;
  // EVP_DecodeBlock works on whole four-character groups; empty input passes and decodes to an
  // empty string.
  if (compact.size() % 4 != 0) return std::nullopt;
  std::string out(compact.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(compact.data()),
                                static_cast<int>(compact.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  // Example: a four-character group ending in "==" is reported as 3 bytes, and the two '=' cut it
  // to 1.
  for (std::size_t i = compact.size(); i > 0 && compact[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

}  // namespace vw::crypto
