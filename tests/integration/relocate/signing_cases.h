#pragma once

// Copies of the app that carry a trustworthy code signature and copies that
// do not: the one table both the relocation and the updater are held to.
// Only a copy signed by a key whose certificate was issued by the build's
// trusted root, for this app's identifier and team, may be installed.

#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "relocate/relocate_env.h"

namespace vw::test {

// A signing key and its certificate, made by the test.
struct TestIdentity {
  std::string key;
  std::string certificate;
};

// A key whose self-signed certificate names the team.
inline TestIdentity selfMadeIdentity(const std::string& folder) {
  TestIdentity id{folder + "/self.key", folder + "/self.pem"};
  if (run({VW_SIGNTOOL, "make-root", "--key", id.key, "--certificate", id.certificate, "--team", kTeam}) != 0)
    throw std::runtime_error("could not make a self-signed identity in " + folder);
  return id;
}

// A key for the team, certified by a root of the test's own.
inline TestIdentity identityOfAnotherRoot(const std::string& folder) {
  TestIdentity id{folder + "/other-team.key", folder + "/other-team.pem"};
  if (run({VW_SIGNTOOL, "make-root", "--key", folder + "/other-root.key", "--certificate",
           folder + "/other-root.pem"}) != 0 ||
      run({VW_SIGNTOOL, "make-signing-key", "--root-key", folder + "/other-root.key", "--root-certificate",
           folder + "/other-root.pem", "--team", kTeam, "--key", id.key, "--certificate", id.certificate}) !=
          0)
    throw std::runtime_error("could not make another root's identity in " + folder);
  return id;
}

// What an attacker changes in a copy before offering it.
inline void tamper(const std::string& bundle) {
  writeText(bundle + "/Contents/Resources/bin/veldwayd", "#!/bin/sh\necho not ours\n", true);
}

// A tampered copy, sealed and signed again with `id`.
inline void tamperAndSignWith(const std::string& bundle, const TestIdentity& id) {
  tamper(bundle);
  if (codesign(bundle, kIdentifier, id.key, id.certificate) != 0)
    throw std::runtime_error("could not sign " + bundle + " with " + id.key);
}

struct SigningCase {
  const char* name;
  // Turns a copy signed with the development key into the case's copy;
  // `scratch` is an empty folder for keys of the case's own.
  std::function<void(const std::string& bundle, const std::string& scratch)> make;
  bool trusted;
};

inline std::vector<SigningCase> signingCases() {
  return {
      {"Valid", [](const std::string&, const std::string&) {}, true},
      {"FileChangedAfterSigning", [](const std::string& b, const std::string&) { tamper(b); }, false},
      {"FileAdded",
       [](const std::string& b, const std::string&) {
         writeText(b + "/Contents/Resources/extra.js", "run()");
       },
       false},
      // Re-sealed and signed by another key, still carrying the genuine
      // certificate with the team's name.
      {"ResignedByAnotherKeyUnderTheTeamsCertificate",
       [](const std::string& b, const std::string& scratch) {
         tamperAndSignWith(b, identityOfAnotherRoot(scratch));
         const std::string file = b + "/Contents/_CodeSignature/signature.json";
         auto doc = nlohmann::json::parse(readText(file));
         doc["certificate"] = readText(kSigningCertificate);
         writeText(file, doc.dump());
       },
       false},
      {"SelfMadeCertificateNamingTheTeam",
       [](const std::string& b, const std::string& scratch) {
         tamperAndSignWith(b, selfMadeIdentity(scratch));
       },
       false},
      {"ChainToAnotherRoot",
       [](const std::string& b, const std::string& scratch) {
         tamperAndSignWith(b, identityOfAnotherRoot(scratch));
       },
       false},
      {"NoSignature",
       [](const std::string& b, const std::string&) { fs::remove_all(b + "/Contents/_CodeSignature"); },
       false},
  };
}

inline void PrintTo(const SigningCase& c, std::ostream* os) { *os << c.name; }

inline std::string signingCaseName(const testing::TestParamInfo<SigningCase>& info) {
  return info.param.name;
}

}  // namespace vw::test
