// Each stand-in says what it stands in for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "scratch.h"

namespace vw::test {
namespace {

// One tool to run with --help, and the platform tool path its help text must name.
struct HelpCase {
  const char* name;
  const char* tool;
  const char* standsInFor;
};

class StandInHelpTest : public testing::TestWithParam<HelpCase> {};

// Exit status 0 alone is not enough: the output must contain both the fixed phrase and this case's
// path, so help text naming another tool fails.
TEST_P(StandInHelpTest, NamesThePlatformTool) {
  const ToolRun run = runTool(GetParam().tool, {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.output, testing::HasSubstr("Stands in for"));
  EXPECT_THAT(run.output, testing::HasSubstr(GetParam().standsInFor));
}

INSTANTIATE_TEST_SUITE_P(Tools, StandInHelpTest,
                         testing::Values(HelpCase{"Codesign", VW_TEST_CODESIGN, "/usr/bin/codesign"},
                                         HelpCase{"Xattr", VW_TEST_XATTR, "/usr/bin/xattr"},
                                         HelpCase{"Open", VW_TEST_OPEN, "/usr/bin/open"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw::test
