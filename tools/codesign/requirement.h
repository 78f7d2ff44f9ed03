#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vw::codesign {

// Who signed a bundle: the identifier it was signed as, the team its
// signing certificate names (subject OU), and whether that certificate was
// issued by the root this tool trusts.
struct SigningIdentity {
  std::string identifier;
  std::string team;
  bool anchored = false;
};

// A code requirement in the platform's requirement language, limited to the
// clauses Veldway's own checks use, joined by "and":
//
//   anchor apple generic
//   identifier "ID"                        (also: identifier = "ID", identifier ID)
//   certificate leaf[subject.OU] = "TEAM"  (also: cert, and without "=")
//
// Anything else is reported as a parse error rather than guessed at, so a
// requirement this tool cannot judge never passes by accident.
class Requirement {
 public:
  // The parsed requirement, or nothing with a reason in `error`.
  static std::optional<Requirement> parse(std::string_view text, std::string* error);

  // "anchor apple generic" holds when the signing certificate chains to the
  // trusted root; the other clauses compare the identifier and team exactly.
  bool isSatisfiedBy(const SigningIdentity& signer) const;

 private:
  struct Clause {
    enum class Kind { kAnchorAppleGeneric, kIdentifier, kLeafTeam } kind;
    std::string value;
  };
  std::vector<Clause> clauses_;
};

}  // namespace vw::codesign
