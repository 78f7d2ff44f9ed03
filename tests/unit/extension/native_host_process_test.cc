// The built "Veldway Extension" host as a browser runs it: a child process
// with framed JSON on its standard input and replies on its standard output;
// and the files of its appex and its install script.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "linux/plist/plist_json.h"
#include "support/e2e.h"

namespace vw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The bundle directory is read through test::envOr with VW_BUNDLE_DIR, falling back to
// VW_TEST_BUNDLE_DIR. The appex Contents folder holds the host, its Info.plist, its entitlements
// and the install script.
fs::path appexContents() {
  return fs::path(test::envOr("VW_BUNDLE_DIR", VW_TEST_BUNDLE_DIR)) /
         "Contents/PlugIns/Veldway Extension.appex" / "Contents";
}
fs::path hostPath() { return appexContents() / "MacOS/Veldway Extension"; }

// Native-messaging framing is a 4-byte length in host byte order followed by the body. For
// example, a 6-byte body gets the prefix 06 00 00 00 on a little-endian machine.
std::string frame(const std::string& body) {
  auto length = static_cast<std::uint32_t>(body.size());
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  return bytes + body;
}

// Splits the host's output back into frames. A truncated last frame stops the loop, leaving pos
// short and failing the boundary check. A frame that is not JSON becomes a discarded value instead
// of throwing.
std::vector<json> replies(const std::string& output) {
  std::vector<json> out;
  std::size_t pos = 0;
  // pos never passes output.size(), so this unsigned subtraction cannot wrap.
  while (output.size() - pos >= 4) {
    std::uint32_t length = 0;
    std::memcpy(&length, output.data() + pos, 4);
    pos += 4;
    if (output.size() - pos < length) break;
    out.push_back(json::parse(output.substr(pos, length), nullptr, false));
    pos += length;
  }
  EXPECT_EQ(pos, output.size()) << "output does not end on a reply boundary";
  return out;
}

struct ProcessResult {
  std::optional<int> status;  // absent when it had to be killed
  std::string out;
  std::string err;
};

// Runs `argv` with `input` on its standard input, collecting both outputs
// while feeding it (so a large exchange cannot block on a full pipe). The
// child is stopped by its guard whatever happens; a run that takes longer
// than `timeout` counts as a hang.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = 20s) {
  // A child that stops reading early must not take the test down with it.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec means the child keeps only the ends duplicated onto 0, 1 and 2. Without it,
  // stray write ends would keep the parent's reads from ever seeing end-of-file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  pid_t pid = fork();
  // In the child, the pipes are wired to the standard streams and the environment is adjusted
  // before execv. Exit status 127 marks an exec that failed.
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (auto& [k, v] : env) {
      // An empty value removes the variable instead of setting it empty, which install uses to
      // clear XDG_CONFIG_HOME.
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  test::ChildGuard child = test::ChildGuard::adopt(pid);
  // The parent must drop its copies of the child's ends; otherwise its own write ends keep out and
  // err open after the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // With a non-blocking stdin, a write the pipe cannot take returns EAGAIN instead of stalling
  // while the child waits for its output to be drained.
  fcntl(in[1], F_SETFL, O_NONBLOCK);

  ProcessResult run;
  std::size_t written = 0;
  int stdinFd = in[1];
  // With nothing to send, closing at once gives the child end-of-file immediately.
  if (input.empty()) {
    close(stdinFd);
    stdinFd = -1;
  }
  bool outOpen = true, errOpen = true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Runs until both outputs reach end-of-file or the deadline passes. poll ignores negative
  // descriptors, so closed streams and a closed stdin simply drop out of the set.
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[3] = {
        {outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}, {stdinFd, POLLOUT, 0}};
    if (poll(fds, 3, 100) < 0 && errno != EINTR) break;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // A read of 0 is end-of-file, and any error other than EAGAIN also ends that stream.
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
    if (stdinFd >= 0 && fds[2].revents != 0) {
      ssize_t n = write(stdinFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Stdin is closed once all input is written, letting the host see end of input. It is also
      // closed on a hard error such as EPIPE, which arrives as an error because SIGPIPE is
      // ignored.
      if (written == input.size() || (n < 0 && errno != EAGAIN)) {
        close(stdinFd);
        stdinFd = -1;
      }
    }
  }
  if (stdinFd >= 0) close(stdinFd);
  close(out[0]);
  close(err[0]);
  EXPECT_FALSE(outOpen || errOpen) << argv[0] << " still running after " << timeout.count() << " ms";
  // If the outputs were still open, the run is treated as hung and waited for with a zero timeout.
  // Otherwise the child gets five seconds to exit.
  run.status = child.waitForExit(outOpen || errOpen ? 0ms : 5000ms);
  return run;
}

ProcessResult runHost(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), hostPath().string());
  return runProcess(args, input);
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  // Restarting the search one past each match also counts overlapping occurrences.
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

class HostCallerTest : public ::testing::TestWithParam<std::vector<std::string>> {};

// Chromium passes the caller's origin, Firefox the manifest path and the
// add-on ID; neither may stop the host from answering.
TEST_P(HostCallerTest, EchoesMessagesOverPipes) {
  // Two frames in one input. The second is a JSON string containing %, which must appear literally
  // in the log line.
  ProcessResult run = runHost(GetParam(), frame(R"({"cmd":"ping","n":1})") + frame(R"("100%")"));

  ASSERT_EQ(run.status, 0) << run.err;
  auto answers = replies(run.out);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], json::parse(R"({"echo":{"cmd":"ping","n":1}})"));
  EXPECT_EQ(answers[1], json::parse(R"({"echo":"100%"})"));
  // Each message is logged exactly once, with its byte count: 20 for the object and 6 for the
  // quoted string, quotes included.
  EXPECT_EQ(
      countOf(
          run.err,
          R"(Received message from browser.runtime.sendNativeMessage: {"cmd":"ping","n":1} (20 bytes) (profile: none))"),
      1)
      << run.err;
  EXPECT_EQ(
      countOf(run.err,
              R"(Received message from browser.runtime.sendNativeMessage: "100%" (6 bytes) (profile: none))"),
      1)
      << run.err;
}

// Three argument sets: none, an extension origin, and a manifest path followed by an add-on ID.
INSTANTIATE_TEST_SUITE_P(
    Callers, HostCallerTest,
    ::testing::Values(std::vector<std::string>{},
                      std::vector<std::string>{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
                      std::vector<std::string>{
                          "/home/u/.mozilla/native-messaging-hosts/dev.quillfern.veldway.json",
                          "veldway@quillfern.dev"}));

// A message close to the cap travels through pipes much smaller than itself.
TEST(NativeHostProcessTest, EchoesALargeMessageWhole) {
  // 900 KiB stays under the 1048576-byte limit seen in the hostile-stream case, yet is far larger
  // than a pipe buffer.
  json message = {{"blob", std::string(900 * 1024, 'v')}};
  ProcessResult run = runHost({}, frame(message.dump()));
  ASSERT_EQ(run.status, 0) << run.err.substr(0, 500);
  auto answers = replies(run.out);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], json({{"echo", message}}));
}

// The platform version flag chooses where the envelope's profile is
// delivered; either way the handler finds it and logs it in upper case.
TEST(NativeHostProcessTest, EnvelopeProfileOnBothPlatformVersions) {
  // The version value is given either as a separate argument or after =, and before or after
  // --envelope.
  const std::vector<std::vector<std::string>> argSets = {
      {"--envelope"},
      {"--envelope", "--platform-version", "13.6"},
      {"--platform-version=14.1", "--envelope"},
  };
  for (const auto& args : argSets) {
    // With --envelope, the real message sits under message with the profile beside it; only the
    // inner message is echoed.
    ProcessResult run =
        runHost(args, frame(R"({"message":{"k":"v"},"profile":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})"));
    ASSERT_EQ(run.status, 0) << run.err;
    auto answers = replies(run.out);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], json::parse(R"({"echo":{"k":"v"}})"));
    EXPECT_NE(
        run.err.find(
            R"(sendNativeMessage: {"k":"v"} (9 bytes) (profile: 7C9E6679-7425-40DE-944B-E07FC1F90AE7))"),
        std::string::npos)
        << args.back() << "\n"
        << run.err;
  }
}

// Hostile streams end the process promptly with a line on standard error.
TEST(NativeHostProcessTest, HostileStreamsEndWithoutHanging) {
  struct Case {
    std::string input;
    std::size_t replies;
    const char* diagnostic;
  };
  // Plain text is read as a length prefix above the limit. Two bytes end inside a prefix. The
  // third case sends one whole frame, then the first 7 of the next 11 bytes: its prefix and 3 of 7
  // body bytes.
  const Case cases[] = {
      {"hello, this is no frame\n", 1, "exceeds the limit of 1048576 bytes"},
      {std::string("\x10\x00", 2), 0, "inside a length prefix (2 of 4 bytes)"},
      {frame("\"ok\"") + frame("[1,2,3]").substr(0, 7), 1, "inside a message (3 of 7 bytes)"},
  };
  for (const auto& c : cases) {
    ProcessResult run = runHost({}, c.input);
    // Each case must end with status 1 rather than time out.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(replies(run.out).size(), c.replies);
    EXPECT_NE(run.err.find(c.diagnostic), std::string::npos) << run.err;
  }
}

TEST(NativeHostProcessTest, CommandLine) {
  ProcessResult help = runHost({"--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--platform-version"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("stands in for"), std::string::npos) << help.out;

  // A version that is not numeric, a flag missing its value, and an unknown flag each exit with
  // status 2.
  EXPECT_EQ(runHost({"--platform-version", "fourteen"}, "").status, 2);
  EXPECT_EQ(runHost({"--platform-version"}, "").status, 2);
  EXPECT_EQ(runHost({"--verbose"}, "").status, 2);
}

// Reads the whole file and parses it with parsePlist. The libplist tree is freed after conversion,
// and a failed conversion yields null.
json readPlist(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  void* root = parsePlist(data);
  if (root == nullptr) {
    ADD_FAILURE() << "not a property list: " << path;
    return nullptr;
  }
  json value = plistToJson(root).value_or(nullptr);
  plist_free(static_cast<plist_t>(root));
  return value;
}

TEST(ExtensionBundleTest, InfoPlistNamesTheHandlerOfASafariWebExtension) {
  json info = readPlist(appexContents() / "Info.plist");
  EXPECT_EQ(info["CFBundleIdentifier"], "dev.quillfern.veldway.Extension");
  EXPECT_EQ(info["CFBundleExecutable"], "Veldway Extension");
  EXPECT_EQ(info["CFBundleShortVersionString"], VW_PROJECT_VERSION);
  // The principal class and extension point name the web-extension handler, and the named
  // executable must exist in MacOS.
  EXPECT_EQ(info["NSExtension"]["NSExtensionPrincipalClass"], "SafariWebExtensionHandler");
  EXPECT_EQ(info["NSExtension"]["NSExtensionPointIdentifier"], "com.apple.Safari.web-extension");
  EXPECT_TRUE(fs::exists(appexContents() / "MacOS" / info["CFBundleExecutable"].get<std::string>()));
}

// Comparing the whole object means any extra entitlement fails the test.
TEST(ExtensionBundleTest, EntitlementsAreExactlyTheTwoSandboxOnes) {
  json entitlements = readPlist(appexContents() / "Veldway Extension.entitlements");
  EXPECT_EQ(entitlements, json({{"com.apple.security.app-sandbox", true},
                                {"com.apple.security.files.user-selected.read-only", true}}));
}

class InstallScriptTest : public ::testing::Test {
 protected:
  // Each test gets a fresh HOME, so everything the script writes stays inside it and is removed in
  // TearDown.
  void SetUp() override {
    char pattern[] = "/tmp/vw-native-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
  }
  void TearDown() override { fs::remove_all(home_); }

  ProcessResult install(std::vector<std::string> args) {
    args.insert(args.begin(), (appexContents() / "Resources/install-native-host.sh").string());
    // XDG_CONFIG_HOME is emptied, which runProcess turns into an unset variable, so manifests are
    // expected under HOME/.config.
    return runProcess(args, "", {{"HOME", home_.string()}, {"XDG_CONFIG_HOME", ""}});
  }

  json manifest(const fs::path& relative) {
    std::ifstream in(home_ / relative);
    // A missing or unparsable manifest becomes a discarded value, which fails the comparisons
    // instead of throwing.
    return json::parse(in, nullptr, false);
  }

  fs::path home_;
};

constexpr const char* kChromiumId = "abcdefghijklmnopabcdefghijklmnop";
const fs::path kChromiumManifest = ".config/chromium/NativeMessagingHosts/dev.quillfern.veldway.json";
const fs::path kFirefoxManifest = ".mozilla/native-messaging-hosts/dev.quillfern.veldway.json";
const fs::path kChromiumRelayManifest = ".config/chromium/NativeMessagingHosts/dev.quillfern.veldway.control.json";
const fs::path kFirefoxRelayManifest = ".mozilla/native-messaging-hosts/dev.quillfern.veldway.control.json";

TEST_F(InstallScriptTest, WritesManifestsThatReachTheHost) {
  ProcessResult run =
      install({"--chromium-extension-id", kChromiumId, "--firefox-extension-id", "veldway@quillfern.dev",
               "--firefox-extension-id", "{7c9e6679-7425-40de-944b-e07fc1f90ae7}"});
  ASSERT_EQ(run.status, 0) << run.err;

  json chromium = manifest(kChromiumManifest);
  json firefox = manifest(kFirefoxManifest);
  // The script is expected to write the resolved host path, so the comparison uses the canonical
  // form.
  std::string host = fs::canonical(hostPath()).string();
  EXPECT_EQ(chromium, json({{"name", "dev.quillfern.veldway"},
                            {"description", "Veldway Extension native messaging host"},
                            {"path", host},
                            {"type", "stdio"},
                            {"allowed_origins", {std::string("chrome-extension://") + kChromiumId + "/"}}}));
  EXPECT_EQ(firefox["path"], host);
  EXPECT_EQ(firefox["name"], "dev.quillfern.veldway");
  EXPECT_EQ(firefox["type"], "stdio");
  EXPECT_EQ(firefox["allowed_extensions"],
            json::array({"veldway@quillfern.dev", "{7c9e6679-7425-40de-944b-e07fc1f90ae7}"}));
  EXPECT_FALSE(fs::exists(home_ / ".config/google-chrome")) << "Chrome's folder is left alone when absent";

  // The extension's channel to the helper is allowed for the same callers only.
  json chromiumRelay = manifest(kChromiumRelayManifest);
  json firefoxRelay = manifest(kFirefoxRelayManifest);
  EXPECT_EQ(chromiumRelay["name"], "dev.quillfern.veldway.control");
  EXPECT_EQ(chromiumRelay["path"], fs::canonical(appexContents() / "MacOS/Veldway Control").string());
  EXPECT_EQ(chromiumRelay["allowed_origins"], chromium["allowed_origins"]);
  EXPECT_EQ(firefoxRelay["path"], chromiumRelay["path"]);
  EXPECT_EQ(firefoxRelay["allowed_extensions"], firefox["allowed_extensions"]);

  // The path in the manifest is what the browser starts.
  ProcessResult hostRun = runProcess({chromium["path"].get<std::string>()}, frame("\"via manifest\""));
  ASSERT_EQ(hostRun.status, 0);
  ASSERT_EQ(replies(hostRun.out).size(), 1u);
  EXPECT_EQ(replies(hostRun.out)[0], json({{"echo", "via manifest"}}));

  // Uninstall needs no IDs and removes all four manifests.
  ProcessResult removal = install({"--uninstall"});
  EXPECT_EQ(removal.status, 0) << removal.err;
  EXPECT_FALSE(fs::exists(home_ / kChromiumManifest));
  EXPECT_FALSE(fs::exists(home_ / kFirefoxManifest));
  EXPECT_FALSE(fs::exists(home_ / kChromiumRelayManifest));
  EXPECT_FALSE(fs::exists(home_ / kFirefoxRelayManifest));
}

TEST_F(InstallScriptTest, RefusesBadArgumentsWithoutWriting) {
  // The cases are: no IDs, a short upper-case ID, an ID containing a quote, a host path that does
  // not exist, and an unknown flag.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--chromium-extension-id", "ABC"},
      {"--firefox-extension-id", "bad\"id"},
      {"--chromium-extension-id", kChromiumId, "--host", "/nonexistent/host"},
      {"--bogus"},
  };
  for (const auto& args : cases) {
    ProcessResult run = install(args);
    EXPECT_NE(run.status, 0) << (args.empty() ? "(no arguments)" : args.back());
    EXPECT_FALSE(run.err.empty());
  }
  // Checked after all cases: no failing run created even the parent folders.
  EXPECT_FALSE(fs::exists(home_ / ".config"));
  EXPECT_FALSE(fs::exists(home_ / ".mozilla"));
}

}  // namespace
}  // namespace vw
