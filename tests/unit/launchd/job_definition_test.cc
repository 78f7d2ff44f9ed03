// Reading job property lists, the started program's environment, and the
// launchctl target syntax.

#include "launchd/job_definition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "launchd/service_target.h"

namespace vw::launchd {
namespace {

// Wraps the given key/value XML in a full property-list document whose root is a dictionary, so
// each case writes only the keys it tests.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" +
         body + "</dict></plist>\n";
}

// Turns a parse error into a non-fatal failure and returns a static empty JobSpec instead. The
// later checks in the case then still run and fail visibly.
const JobSpec& ok(const JobSpecResult& result) {
  if (auto* error = std::get_if<JobSpecError>(&result)) ADD_FAILURE() << error->message;
  static const JobSpec kEmpty;
  auto* spec = std::get_if<JobSpec>(&result);
  return spec ? *spec : kEmpty;
}

TEST(JobSpecTest, ResolvesTheProgramAsLaunchdDoes) {
  struct Case {
    const char* name;
    std::string body;
    std::string bundle;
    std::string program;
    std::vector<std::string> arguments;
    bool searchPath;
  };
  // Only the bare-name case expects a path search. Program, when given, becomes the executable
  // while ProgramArguments stays argv as written, and BundleProgram is joined to the bundle path.
  const Case cases[] = {
      {"arguments only",
       "<key>ProgramArguments</key><array><string>/bin/x</string><string>-v</string></array>",
       "",
       "/bin/x",
       {"/bin/x", "-v"},
       false},
      {"bare name is looked up",
       "<key>ProgramArguments</key><array><string>sleep</string></array>",
       "",
       "sleep",
       {"sleep"},
       true},
      {"Program wins, arguments kept as argv",
       "<key>Program</key><string>/bin/real</string>"
       "<key>ProgramArguments</key><array><string>shown</string></array>",
       "",
       "/bin/real",
       {"shown"},
       false},
      {"Program alone",
       "<key>Program</key><string>/bin/real</string>",
       "",
       "/bin/real",
       {"/bin/real"},
       false},
      {"BundleProgram inside the bundle",
       "<key>BundleProgram</key><string>Contents/Resources/bin/h</string>",
       "/Apps/V.app",
       "/Apps/V.app/Contents/Resources/bin/h",
       {"/Apps/V.app/Contents/Resources/bin/h"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a label so only the program keys vary; the bundle path is empty unless the
    // case uses BundleProgram.
    auto result = parseJobPlist(plist("<key>Label</key><string>l</string>" + c.body), "/p.plist", c.bundle);
    const JobSpec& spec = ok(result);
    EXPECT_EQ(spec.program, c.program);
    EXPECT_EQ(spec.arguments, c.arguments);
    EXPECT_EQ(spec.searchPath, c.searchPath);
    // The path handed to the parser is carried into the spec unchanged.
    EXPECT_EQ(spec.plistPath, "/p.plist");
  }
}

TEST(JobSpecTest, RefusesListsThatDoNotDescribeAJob) {
  const std::string program = "<key>ProgramArguments</key><array><string>/bin/x</string></array>";
  struct Case {
    const char* name;
    std::string data;
    std::string bundle;
    std::string expected;  // part of the message
  };
  // Each case breaks one rule; the expected text need only appear somewhere in the message, so its
  // wording may change around it.
  const Case cases[] = {
      {"empty file", "", "", "empty"},
      {"not a property list", "garbage \x01\x02", "", "property list"},
      {"not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", "",
       "dictionary"},
      {"no label", plist(program), "", "Label"},
      {"empty label", plist("<key>Label</key><string></string>" + program), "", "Label"},
      {"label of the wrong type", plist("<key>Label</key><integer>3</integer>" + program), "", "Label"},
      {"no program", plist("<key>Label</key><string>l</string>"), "", "program"},
      {"BundleProgram without a bundle",
       plist("<key>Label</key><string>l</string><key>BundleProgram</key><string>a/b</string>"), "", "bundle"},
      {"BundleProgram outside the bundle",
       plist("<key>Label</key><string>l</string><key>BundleProgram</key><string>/bin/sh</string>"), "/A.app",
       "inside the bundle"},
      {"arguments that are not strings",
       plist("<key>Label</key><string>l</string><key>ProgramArguments</key><array><true/></array>"), "",
       "strings"},
      {"RunAtLoad of the wrong type",
       plist("<key>Label</key><string>l</string>" + program + "<key>RunAtLoad</key><string>yes</string>"), "",
       "RunAtLoad"},
      {"KeepAlive of the wrong type",
       plist("<key>Label</key><string>l</string>" + program + "<key>KeepAlive</key><string>yes</string>"), "",
       "KeepAlive"},
      {"negative throttle",
       plist("<key>Label</key><string>l</string>" + program +
             "<key>ThrottleInterval</key><integer>-1</integer>"),
       "", "ThrottleInterval"},
      {"environment value not a string",
       plist("<key>Label</key><string>l</string>" + program +
             "<key>EnvironmentVariables</key><dict><key>A</key><integer>1</integer></dict>"),
       "", "EnvironmentVariables"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parseJobPlist(c.data, "/p.plist", c.bundle);
    auto* error = std::get_if<JobSpecError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->message.find(c.expected), std::string::npos) << error->message;
  }
}

TEST(JobSpecTest, ReadsLifecycleKeys) {
  struct Case {
    const char* name;
    std::string body;
    bool runAtLoad;
    KeepAlive keepAlive;
  };
  // An absent KeepAlive means Never. A SuccessfulExit condition maps to UntilSuccess when false
  // and WhileSuccessful when true. A condition dictionary without it falls back to Never.
  const Case cases[] = {
      {"defaults", "", false, KeepAlive::Never},
      {"run at load", "<key>RunAtLoad</key><true/>", true, KeepAlive::Never},
      {"keep alive", "<key>KeepAlive</key><true/>", false, KeepAlive::Always},
      {"keep alive off", "<key>KeepAlive</key><false/>", false, KeepAlive::Never},
      {"until success", "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>", false,
       KeepAlive::UntilSuccess},
      {"while successful", "<key>KeepAlive</key><dict><key>SuccessfulExit</key><true/></dict>", false,
       KeepAlive::WhileSuccessful},
      {"conditions not served here", "<key>KeepAlive</key><dict><key>PathState</key><dict/></dict>", false,
       KeepAlive::Never},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parseJobPlist(
        plist("<key>Label</key><string>l</string><key>Program</key><string>/x</string>" + c.body),
        "/p.plist");
    const JobSpec& spec = ok(result);
    EXPECT_EQ(spec.runAtLoad, c.runAtLoad);
    EXPECT_EQ(spec.keepAlive, c.keepAlive);
    // None of these cases sets the timing keys, so both keep their defaults.
    EXPECT_EQ(spec.throttleInterval, kDefaultThrottleInterval);
    EXPECT_EQ(spec.exitTimeout, kDefaultExitTimeout);
  }

  // Zero is accepted as a throttle, unlike the negative value refused earlier, and ExitTimeOut is
  // read as seconds.
  auto tuned = parseJobPlist(plist("<key>Label</key><string>l</string><key>Program</key><string>/x</string>"
                                   "<key>ThrottleInterval</key><integer>0</integer>"
                                   "<key>ExitTimeOut</key><integer>3</integer>"
                                   "<key>WorkingDirectory</key><string>/tmp</string>"
                                   "<key>StandardOutPath</key><string>/tmp/out</string>"),
                             "/p.plist");
  const JobSpec& spec = ok(tuned);
  EXPECT_EQ(spec.throttleInterval, Duration::zero());
  EXPECT_EQ(spec.exitTimeout, std::chrono::seconds(3));
  EXPECT_EQ(spec.workingDirectory, "/tmp");
  EXPECT_EQ(spec.standardOutPath, "/tmp/out");
}

TEST(JobSpecTest, TheShippedAgentListStartsTheBundledHelperAndKeepsItAlive) {
  // The source tree root comes from the environment; the test fails outright if it is unset.
  const char* source = std::getenv("VW_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  auto result = parseJobPlistFile(std::string(source) + "/resources/dev.quillfern.veldwayd.plist",
                                  "/Applications/Veldway.app");
  const JobSpec& spec = ok(result);
  EXPECT_EQ(spec.label, "dev.quillfern.veldwayd");
  EXPECT_EQ(spec.program, "/Applications/Veldway.app/Contents/Resources/bin/veldwayd");
  EXPECT_TRUE(spec.startsAtLoad());
  EXPECT_EQ(spec.keepAlive, KeepAlive::Always);
}

TEST(JobEnvironmentTest, IsALoginEnvironmentWithTheServiceName) {
  JobSpec spec;
  spec.label = "dev.example.agent";
  spec.environment = {{"PATH", "/opt/bin"}, {"MODE", "fast"}, {"XPC_SERVICE_NAME", "spoofed"}};
  // The caller's environment mixes login variables with ones that must be dropped, plus an entry
  // with no equals sign.
  std::vector<std::string> env =
      jobEnvironment(spec, {"HOME=/home/u", "USER=u", "LC_ALL=C", "LD_PRELOAD=/evil.so", "SECRET_TOKEN=x",
                            "DISPLAY=:1", "NOEQUALS"});
  // Matches a whole NAME=value entry exactly.
  auto has = [&env](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  auto named = [&env](const std::string& name) {
    return std::count_if(env.begin(), env.end(),
                         [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
  };
  EXPECT_TRUE(has("XPC_SERVICE_NAME=dev.example.agent"));
  // The job's own XPC_SERVICE_NAME is replaced by the label, leaving exactly one entry.
  EXPECT_EQ(named("XPC_SERVICE_NAME"), 1);
  EXPECT_TRUE(has("HOME=/home/u"));
  EXPECT_TRUE(has("USER=u"));
  EXPECT_TRUE(has("LC_ALL=C"));
  EXPECT_TRUE(has("DISPLAY=:1"));
  EXPECT_TRUE(has("MODE=fast"));
  EXPECT_TRUE(has("PATH=/opt/bin")) << "the job's own variables win over the defaults";
  // The job's PATH replaces the default one instead of being added beside it.
  EXPECT_EQ(named("PATH"), 1);
  EXPECT_EQ(named("LD_PRELOAD"), 0) << "the caller's environment does not leak into jobs";
  EXPECT_EQ(named("SECRET_TOKEN"), 0);

  spec.environment.clear();
  env = jobEnvironment(spec, {});
  // With no job variables and no caller environment, a default PATH is still supplied.
  EXPECT_TRUE(has("PATH=/usr/bin:/bin:/usr/sbin:/sbin"));
}

TEST(ServiceTargetTest, ParsesTheGuiDomainAndItsServices) {
  struct Case {
    const char* text;
    bool valid;
    uid_t uid;
    const char* label;
  };
  // Only the gui domain is accepted, and the uid must be plain in-range decimal. The label after
  // the second slash may itself contain slashes but may not be empty.
  const Case cases[] = {
      {"gui/501", true, 501, ""},
      {"gui/0/dev.quillfern.veldwayd.user", true, 0, "dev.quillfern.veldwayd.user"},
      {"gui/501/a/b", true, 501, "a/b"},
      {"gui/", false, 0, ""},
      {"gui/501/", false, 0, ""},
      {"gui/-1", false, 0, ""},
      {"gui/50x/label", false, 0, ""},
      {"gui/4294967295", false, 0, ""},
      {"gui/99999999999999999999", false, 0, ""},
      {"user/501", false, 0, ""},
      {"system/dev.label", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto target = parseServiceTarget(c.text);
    // ASSERT ends a case whose validity differs, so the dereferences below run only on a parsed
    // target.
    ASSERT_EQ(target.has_value(), c.valid);
    if (!target) continue;
    EXPECT_EQ(target->uid, c.uid);
    EXPECT_EQ(target->label, c.label);
    // domain() is rebuilt from the uid alone, without any label.
    EXPECT_EQ(target->domain(), "gui/" + std::to_string(c.uid));
  }
}

}  // namespace
}  // namespace vw::launchd
