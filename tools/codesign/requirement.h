#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vw::codesign {

// Who signed a bundle, as recorded in its signature manifest.
struct SigningIdentity {
  std::string identifier;
  std::string team;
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

  // Every signature this tool makes stands for a Developer ID signature, so
  // "anchor apple generic" holds for any signed bundle; the other clauses
  // compare the recorded identifier and team exactly.
  bool isSatisfiedBy(const SigningIdentity& signer) const;

 private:
  struct Clause {
    enum class Kind { kAnchorAppleGeneric, kIdentifier, kLeafTeam } kind;
    std::string value;
  };
  std::vector<Clause> clauses_;
};

}  // namespace vw::codesign
