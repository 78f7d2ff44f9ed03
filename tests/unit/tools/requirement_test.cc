// The requirement language subset the code-signing stand-in understands: the
// form the relocation builds must parse and be judged exactly; anything the
// tool cannot judge must be refused, never passed.
#include "codesign/requirement.h"

#include <gtest/gtest.h>

#include <string>

namespace vw::codesign {
namespace {

// Three clauses joined by "and": the anchor, an exact identifier and the leaf certificate's
// subject.OU.
constexpr const char* kProductRequirement =
    "anchor apple generic and identifier \"dev.quillfern.Veldway\" and certificate leaf[subject.OU] = "
    "\"7KQ4ZP2M9X\"";

// Identifier, team and whether the certificate chain is anchored.
const SigningIdentity kVeldway{"dev.quillfern.Veldway", "7KQ4ZP2M9X", /*anchored=*/true};

struct JudgeCase {
  const char* name;
  std::string requirement;
  SigningIdentity signer;
  bool satisfied;
};

class RequirementJudgeTest : public testing::TestWithParam<JudgeCase> {};

// Every case must parse, and the error text is shown if one does not. The judgement is then
// compared with the expected result.
TEST_P(RequirementJudgeTest, JudgesSigner) {
  std::string error;
  auto req = Requirement::parse(GetParam().requirement, &error);
  ASSERT_TRUE(req) << error;
  EXPECT_EQ(req->isSatisfiedBy(GetParam().signer), GetParam().satisfied);
}

// The identifier must match in full, not as a prefix, and the team comparison is case-sensitive.
// The anchor clause fails for a signer that is not anchored, while a requirement without one does
// not check anchoring. The parser also accepts an unquoted identifier, the short form "cert",
// spaces inside the brackets, a missing or extra "=", and an escaped quote inside a string.
INSTANTIATE_TEST_SUITE_P(
    Forms, RequirementJudgeTest,
    testing::Values(
        JudgeCase{"ProductForm", kProductRequirement, kVeldway, true},
        JudgeCase{"OtherIdentifierInQuotes",
                  "anchor apple generic and identifier \"org.example.Other\" and certificate "
                  "leaf[subject.OU] = \"7KQ4ZP2M9X\"",
                  {"org.example.Other", "7KQ4ZP2M9X", true},
                  true},
        JudgeCase{"WrongIdentifier", kProductRequirement, {"dev.quillfern.Veldwa", "7KQ4ZP2M9X"}, false},
        JudgeCase{"IdentifierIsNotAPrefixMatch",
                  kProductRequirement,
                  {"dev.quillfern.Veldway.Extension", "7KQ4ZP2M9X"},
                  false},
        JudgeCase{"WrongTeam", kProductRequirement, {"dev.quillfern.Veldway", "7KQ4ZP2M9Y"}, false},
        JudgeCase{"TeamIsCaseSensitive", kProductRequirement, {"dev.quillfern.Veldway", "7kq4zp2m9x"}, false},
        JudgeCase{"AnchorAloneHoldsForAnyTrustedSigner", "anchor apple generic", {"x", "y", true}, true},
        JudgeCase{"UntrustedChainFailsTheAnchor",
                  kProductRequirement,
                  {"dev.quillfern.Veldway", "7KQ4ZP2M9X", false},
                  false},
        JudgeCase{"UntrustedChainPassesWithoutAnAnchorClause",
                  "identifier \"dev.quillfern.Veldway\" and certificate leaf[subject.OU] = \"7KQ4ZP2M9X\"",
                  {"dev.quillfern.Veldway", "7KQ4ZP2M9X", false},
                  true},
        JudgeCase{"BareIdentifierAndNoEquals",
                  "identifier dev.quillfern.Veldway and cert leaf [ subject.OU ] \"7KQ4ZP2M9X\"", kVeldway,
                  true},
        JudgeCase{"EqualsAfterIdentifier", "identifier = \"dev.quillfern.Veldway\"", kVeldway, true},
        JudgeCase{"EscapedQuoteInValue", "identifier \"a\\\"b\"", {"a\"b", "t", true}, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
  const char* name;
  const char* requirement;
};

class RequirementMalformedTest : public testing::TestWithParam<MalformedCase> {};

// Every malformed form must be refused and give a non-empty reason.
TEST_P(RequirementMalformedTest, IsRefusedWithAReason) {
  std::string error;
  EXPECT_FALSE(Requirement::parse(GetParam().requirement, &error));
  EXPECT_FALSE(error.empty());
}

// The parser refuses "or", any certificate field other than subject.OU, an anchor clause missing
// its last word, an empty identifier, a clause missing its value, and any character it does not
// know.
INSTANTIATE_TEST_SUITE_P(
    Forms, RequirementMalformedTest,
    testing::Values(MalformedCase{"Empty", ""}, MalformedCase{"OnlySpaces", "   "},
                    MalformedCase{"UnterminatedString", "identifier \"dev.quillfern.Veldway"},
                    MalformedCase{"DanglingAnd", "anchor apple generic and"},
                    MalformedCase{"MissingAnd", "anchor apple generic identifier \"x\""},
                    MalformedCase{"OrIsNotUnderstood", "identifier \"x\" or identifier \"y\""},
                    MalformedCase{"AnchorAppleAlone", "anchor apple"},
                    MalformedCase{"OtherCertificateField", "certificate leaf[subject.CN] = \"x\""},
                    MalformedCase{"UnknownClause", "info[CFBundleVersion] = \"1\""},
                    MalformedCase{"IdentifierWithoutValue", "identifier"},
                    MalformedCase{"EmptyIdentifier", "identifier \"\""},
                    MalformedCase{"TeamWithoutValue", "certificate leaf[subject.OU] ="},
                    MalformedCase{"StrayCharacter", "anchor apple generic; identifier \"x\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw::codesign
