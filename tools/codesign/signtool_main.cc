// signtool: makes the keys and certificates the code-signing stand-in and the
// updater check, and signs updates. A build tool; it never ships in a bundle.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codesign/signature.h"
#include "linux/crypto/signing.h"
#include "linux/files/read_file.h"

namespace {

namespace fs = std::filesystem;
namespace crypto = vw::crypto;

constexpr const char* kHelp =
    "usage: signtool make-root --key KEY --certificate CERT [--name NAME] [--team TEAM]\n"
    "       signtool make-signing-key --root-key KEY --root-certificate CERT --team TEAM\n"
    "                                 --key KEY --certificate CERT [--name NAME]\n"
    "       signtool make-update-key --key KEY\n"
    "       signtool public-key FILE\n"
    "       signtool sign-update --key KEY BUNDLE\n"
    "       signtool trusted-root-header FILE HEADER\n"
    "       signtool dev-keys FOLDER --team TEAM\n"
    "\n"
    "Makes the Ed25519 keys and X.509 certificates that Veldway's code signatures\n"
    "and update signatures use, and signs updates.\n"
    "\n"
    "  make-root            a root key and its self-signed certificate; the code-\n"
    "                       signing stand-in trusts one root, built into it\n"
    "  make-signing-key     a team's signing key and its certificate (subject OU =\n"
    "                       TEAM) issued by the root; 'codesign --sign' uses the pair\n"
    "  make-update-key      an update key; prints its public key in base64, the\n"
    "                       value of SUPublicEDKey in Info.plist\n"
    "  public-key           prints the base64 public key of a key or certificate file\n"
    "  sign-update          prints the base64 signature of BUNDLE as an update; the\n"
    "                       feed offers it as \"edSignature\"\n"
    "  trusted-root-header  writes the C++ header that builds FILE's public key (a\n"
    "                       certificate or key) into the code-signing stand-in\n"
    "  dev-keys             makes what a development build needs in FOLDER, keeping\n"
    "                       what is already there: root.key, root.pem, team.key,\n"
    "                       team.pem, update.key and update.pub (base64)\n"
    "\n"
    "Private key files are written readable by their owner only and never belong in\n"
    "a bundle or the repository. Exit status: 0 success, 1 failure, 2 bad arguments.\n";

// Prints the message and the whole help and exits with status 2. fail below prints only the
// message and exits with status 1.
int usage(const std::string& message) {
  std::cerr << "signtool: " << message << "\n" << kHelp;
  return 2;
}

int fail(const std::string& message) {
  std::cerr << "signtool: " << message << "\n";
  return 1;
}

// Writes through a temporary file and a rename; private files are created
// readable by their owner only, never wider for a moment.
bool writeFile(const std::string& path, const std::string& text, bool secret, std::string* error) {
  const std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) {
    *error = temporary + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  // Short writes resume from done, and writes interrupted by a signal are retried. Any other
  // result of zero or less fails and removes the temporary.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = temporary + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // close is checked because it can report a delayed write error. The rename then puts a file in
  // place that already has its final mode.
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Options of the form --name VALUE, and the remaining words.
struct Args {
  // A repeated option overwrites the earlier value.
  std::map<std::string, std::string> options;
  std::vector<std::string> words;
  std::string error;
  // A missing option and an empty one both give "", so need treats --team "" as not given.
  std::string get(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

Args parse(const std::vector<std::string>& args) {
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Any argument starting with "--" takes the next argument as its value, even one that starts
    // with "--": "--key --team" stores "--team" under key. Options and words may come in any order
    // after the command.
    if (args[i].rfind("--", 0) == 0) {
      if (i + 1 >= args.size()) {
        out.error = args[i] + " needs a value";
        return out;
      }
      out.options[args[i].substr(2)] = args[i + 1];
      ++i;
    } else {
      out.words.push_back(args[i]);
    }
  }
  return out;
}

// Writes a new private key readable by its owner only, and passes its PEM back so the caller can
// derive the public key without reading the file again.
bool makeKey(const std::string& path, std::string* pem, std::string* error) {
  auto key = crypto::newPrivateKey(error);
  if (!key) return false;
  *pem = *key;
  return writeFile(path, *key, true, error);
}

bool makeRoot(const std::string& keyPath, const std::string& certificatePath, const std::string& name,
              const std::string& team, std::string* error) {
  std::string key;
  if (!makeKey(keyPath, &key, error)) return false;
  auto publicKey = crypto::publicKeyOf(key, error);
  if (!publicKey) return false;
  // With no issuer certificate, the root's own key signs its certificate. The authority flag is
  // set here and cleared for signing keys.
  auto certificate = crypto::issueCertificate({name, team, /*authority=*/true, 3650 * 3}, *publicKey, key,
                                              std::nullopt, error);
  return certificate && writeFile(certificatePath, *certificate, false, error);
}

bool makeSigningKey(const std::string& rootKeyPath, const std::string& rootCertificatePath,
                    const std::string& team, const std::string& keyPath, const std::string& certificatePath,
                    const std::string& name, std::string* error) {
  auto rootKey = vw::readWholeFile(rootKeyPath);
  auto rootCertificate = vw::readWholeFile(rootCertificatePath);
  // The root files are read before any key is made, so an unreadable root leaves no new key file.
  // When both files are missing, the message names the key path.
  if (!rootKey || !rootCertificate) {
    *error = (rootKey ? rootCertificatePath : rootKeyPath) + ": cannot read";
    return false;
  }
  std::string key;
  if (!makeKey(keyPath, &key, error)) return false;
  auto publicKey = crypto::publicKeyOf(key, error);
  if (!publicKey) return false;
  // The team's certificate is signed with the root's private key and names the root certificate as
  // its issuer.
  auto certificate = crypto::issueCertificate({name, team, /*authority=*/false, 3650}, *publicKey, *rootKey,
                                              std::string_view(*rootCertificate), error);
  return certificate && writeFile(certificatePath, *certificate, false, error);
}

std::optional<std::string> publicKeyBase64(const std::string& path, std::string* error) {
  auto pem = vw::readWholeFile(path);
  if (!pem) {
    *error = path + ": cannot read";
    return std::nullopt;
  }
  // The file's PEM goes straight to publicKeyOf, which is what lets public-key take either a key
  // or a certificate.
  auto key = crypto::publicKeyOf(*pem, error);
  if (!key) return std::nullopt;
  return crypto::toBase64(*key);
}

int trustedRootHeader(const std::string& source, const std::string& header) {
  auto pem = vw::readWholeFile(source);
  if (!pem) return fail(source + ": cannot read");
  std::string error;
  auto key = crypto::publicKeyOf(*pem, &error);
  if (!key) return fail(source + ": " + error);
  std::string text =
      "#pragma once\n// Made by signtool from the root the build trusts; not to be edited.\n"
      "namespace vw::codesign {\ninline constexpr unsigned char kTrustedRootKey[] = {";
  // Eight bytes hold the longest piece, ", 0x" plus two hex digits plus the terminator, which is
  // seven.
  char byte[8];
  for (std::size_t i = 0; i < key->size(); ++i) {
    // A key whose first two bytes are 1 and 171 yields "{0x01, 0xab".
    std::snprintf(byte, sizeof byte, "%s0x%02x", i ? ", " : "", static_cast<unsigned char>((*key)[i]));
    text += byte;
  }
  text += "};\n}  // namespace vw::codesign\n";
  // Unchanged text keeps the file's time, so the tool is not rebuilt for nothing.
  if (vw::readWholeFile(header) == text) return 0;
  return writeFile(header, text, false, &error) ? 0 : fail(error);
}

int devKeys(const std::string& folder, const std::string& team) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(folder + ": " + ec.message());
  // These are file stems: .key and .pem, or .pub, are appended to them.
  const std::string root = folder + "/root", signer = folder + "/team", update = folder + "/update";
  std::string error;
  // The root is reused only when both of its files exist. Otherwise a new root is made, with an
  // empty team.
  const bool haveRoot = fs::exists(root + ".key") && fs::exists(root + ".pem");
  if (!haveRoot && !makeRoot(root + ".key", root + ".pem", "Veldway Development Root", "", &error))
    return fail(error);
  // The team pair is made again whenever the root was just made, because an existing team.pem
  // would name the previous root. It is also made when either team file is missing.
  if ((!haveRoot || !fs::exists(signer + ".key") || !fs::exists(signer + ".pem")) &&
      !makeSigningKey(root + ".key", root + ".pem", team, signer + ".key", signer + ".pem",
                      "Veldway Development Signing", &error))
    return fail(error);
  std::string unused;
  // An existing update key is kept. Its public key is always derived from the key file, and
  // update.pub is rewritten only when its text differs.
  if (!fs::exists(update + ".key") && !makeKey(update + ".key", &unused, &error)) return fail(error);
  auto publicKey = publicKeyBase64(update + ".key", &error);
  if (!publicKey) return fail(error);
  if (vw::readWholeFile(update + ".pub") != *publicKey + "\n" &&
      !writeFile(update + ".pub", *publicKey + "\n", false, &error))
    return fail(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is dropped and all[0] is the command, so options must come after the command.
  const std::vector<std::string> all(argv + 1, argv + argc);
  if (all.empty()) return usage("no command given");
  const std::string command = all[0];
  // Help is recognized before options are parsed, so it works with no other arguments.
  if (command == "-h" || command == "--help" || command == "help") {
    std::cout << kHelp;
    return 0;
  }
  const Args args = parse({all.begin() + 1, all.end()});
  if (!args.error.empty()) return usage(args.error);
  // Reports the first required option that is missing or empty, checking in the order listed.
  auto need = [&args](std::initializer_list<const char*> names) -> std::optional<std::string> {
    for (const char* name : names)
      if (args.get(name).empty()) return std::string("--") + name + " is required";
    return std::nullopt;
  };
  std::string error;

  if (command == "make-root") {
    if (auto missing = need({"key", "certificate"})) return usage(*missing);
    // An empty or missing --name falls back to the default.
    const std::string name = args.get("name").empty() ? "Veldway Root" : args.get("name");
    return makeRoot(args.get("key"), args.get("certificate"), name, args.get("team"), &error) ? 0
                                                                                              : fail(error);
  }
  if (command == "make-signing-key") {
    if (auto missing = need({"root-key", "root-certificate", "team", "key", "certificate"}))
      return usage(*missing);
    const std::string name = args.get("name").empty() ? "Veldway Signing" : args.get("name");
    return makeSigningKey(args.get("root-key"), args.get("root-certificate"), args.get("team"),
                          args.get("key"), args.get("certificate"), name, &error)
               ? 0
               : fail(error);
  }
  if (command == "make-update-key") {
    if (auto missing = need({"key"})) return usage(*missing);
    std::string key;
    if (!makeKey(args.get("key"), &key, &error)) return fail(error);
    auto publicKey = crypto::publicKeyOf(key, &error);
    if (!publicKey) return fail(error);
    std::cout << crypto::toBase64(*publicKey) << "\n";
    return 0;
  }
  if (command == "public-key") {
    if (args.words.size() != 1) return usage("public-key takes one file");
    auto key = publicKeyBase64(args.words[0], &error);
    if (!key) return fail(error);
    std::cout << *key << "\n";
    return 0;
  }
  if (command == "sign-update") {
    if (auto missing = need({"key"})) return usage(*missing);
    if (args.words.size() != 1) return usage("sign-update takes one bundle");
    // The update key file is read as it is and passed to sign. The signature covers
    // updateSigningText's output for the bundle.
    auto key = vw::readWholeFile(args.get("key"));
    if (!key) return fail(args.get("key") + ": cannot read");
    auto text = vw::codesign::updateSigningText(args.words[0], &error);
    if (!text) return fail(error);
    auto signature = crypto::sign(*key, *text, &error);
    if (!signature) return fail(error);
    std::cout << crypto::toBase64(*signature) << "\n";
    return 0;
  }
  if (command == "trusted-root-header") {
    if (args.words.size() != 2) return usage("trusted-root-header takes a key or certificate and a header");
    // trustedRootHeader returns its own exit status.
    return trustedRootHeader(args.words[0], args.words[1]);
  }
  if (command == "dev-keys") {
    if (auto missing = need({"team"})) return usage(*missing);
    if (args.words.size() != 1) return usage("dev-keys takes one folder");
    // Re-running dev-keys keeps the existing files and fills in only what is missing.
    return devKeys(args.words[0], args.get("team"));
  }
  // Anything not matched above, including an option given before the command, ends up here.
  return usage("unknown command " + command);
}
