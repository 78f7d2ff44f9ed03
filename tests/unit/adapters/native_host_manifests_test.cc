// The native-messaging manifests the application writes at launch: which
// browsers get them, what they allow, and that a moved bundle is followed.
#include "linux/desktop/native_host_manifests.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps every logged line, so tests can count install's messages and search them for substrings.
class RecordingLog : public Log {
 public:
  void line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

class NativeHostManifestsTest : public ::testing::Test {
 protected:
  // mkdtemp fills in XXXXXX in place and returns null on failure. The ASSERT ends SetUp before
  // root_ is used, and every folder the tests touch lives under root_.
  void SetUp() override {
    char pattern[] = "/tmp/vw-nm-manifests-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // A bundle with the two host executables.
  fs::path makeBundle(const std::string& name) {
    fs::path bundle = root_ / name;
    fs::path macos = bundle / "Contents/PlugIns/Veldway Extension.appex/Contents/MacOS";
    fs::create_directories(macos);
    // The script contents do not matter, only that both host files exist: a bundle without them
    // gets nothing written, as the last test shows.
    std::ofstream(macos / "Veldway Extension") << "#!/bin/sh\n";
    std::ofstream(macos / "Veldway Control") << "#!/bin/sh\n";
    return bundle;
  }
  json read(const fs::path& relative) {
    std::ifstream in(home_ / relative);
    // Passing false for allow_exceptions makes a missing or malformed manifest parse to a
    // discarded value instead of throwing, so the EXPECT that follows fails rather than the whole
    // test aborting.
    return json::parse(in, nullptr, false);
  }
  // Passes home_ and home_/.config as the two folders, which places kChromium's path under home_.
  NativeHostManifests manifestsFor(const fs::path& bundle) { return {bundle, home_, home_ / ".config"}; }

  fs::path root_, home_;
};

// Both paths are relative to home_. The first test shows these two sets written even when neither
// folder existed, unlike the other browser folders.
const char* kChromium = ".config/chromium/NativeMessagingHosts/";
const char* kFirefox = ".mozilla/native-messaging-hosts/";

// Compares the kChromium relay manifest in full. For the others it checks only what differs: the
// handler's path, and the kFirefox relay listing allowed_extensions in place of allowed_origins.
TEST_F(NativeHostManifestsTest, WritesBothHostsForEachBrowserWithTheExtensionsFixedIds) {
  fs::path bundle = makeBundle("Veldway.app");
  RecordingLog log;
  manifestsFor(bundle).install(log);
  const fs::path macos = bundle / "Contents/PlugIns/Veldway Extension.appex/Contents/MacOS";

  json relay = read(std::string(kChromium) + "dev.quillfern.veldway.control.json");
  EXPECT_EQ(relay,
            json({{"name", "dev.quillfern.veldway.control"},
                  {"description", "Veldway control relay: the extension's channel to the Veldway helper"},
                  {"path", (macos / "Veldway Control").string()},
                  {"type", "stdio"},
                  {"allowed_origins", {"chrome-extension://elfjjaiphfnhpoaoklefhghofmiiaonk/"}}}));
  json handler = read(std::string(kChromium) + "dev.quillfern.veldway.json");
  EXPECT_EQ(handler["path"], (macos / "Veldway Extension").string());
  json firefoxRelay = read(std::string(kFirefox) + "dev.quillfern.veldway.control.json");
  EXPECT_EQ(firefoxRelay["allowed_extensions"], json::array({"veldway@quillfern.dev"}));
  EXPECT_FALSE(firefoxRelay.contains("allowed_origins"));
  EXPECT_TRUE(read(std::string(kFirefox) + "dev.quillfern.veldway.json").is_object());
  // One line per manifest written: two hosts times two browsers gives four.
  EXPECT_EQ(log.lines.size(), 4u);
  EXPECT_FALSE(fs::exists(home_ / ".config/google-chrome")) << "a browser that is not there gets nothing";
}

// wanted() only lists targets and writes nothing. The two fixed folders come first, then the extra
// folders found on disk, each giving the handler manifest before the control manifest.
TEST_F(NativeHostManifestsTest, OtherBrowsersFoldersOnlyWhenPresent) {
  fs::create_directories(home_ / ".config/google-chrome");
  fs::create_directories(home_ / ".config/mozilla");
  std::vector<std::string> files;
  for (const auto& m : manifestsFor(makeBundle("Veldway.app")).wanted())
    files.push_back(fs::relative(m.file, home_));
  EXPECT_EQ(files, (std::vector<std::string>{
                       ".config/chromium/NativeMessagingHosts/dev.quillfern.veldway.json",
                       ".config/chromium/NativeMessagingHosts/dev.quillfern.veldway.control.json",
                       ".mozilla/native-messaging-hosts/dev.quillfern.veldway.json",
                       ".mozilla/native-messaging-hosts/dev.quillfern.veldway.control.json",
                       ".config/google-chrome/NativeMessagingHosts/dev.quillfern.veldway.json",
                       ".config/google-chrome/NativeMessagingHosts/dev.quillfern.veldway.control.json",
                       ".config/mozilla/native-messaging-hosts/dev.quillfern.veldway.json",
                       ".config/mozilla/native-messaging-hosts/dev.quillfern.veldway.control.json",
                   }));
}

TEST_F(NativeHostManifestsTest, AMovedBundleIsFollowedAndAnUnchangedOneLeftAlone) {
  RecordingLog log;
  manifestsFor(makeBundle("Downloads/Veldway.app")).install(log);
  log.lines.clear();
  fs::path installed = makeBundle("Applications/Veldway.app");
  // Moving to a new bundle path rewrites all four manifests, so four lines are logged again, and
  // the path now points inside the new bundle.
  manifestsFor(installed).install(log);
  EXPECT_EQ(log.lines.size(), 4u);
  EXPECT_EQ(read(std::string(kFirefox) + "dev.quillfern.veldway.control.json")["path"],
            (installed / "Contents/PlugIns/Veldway Extension.appex/Contents/MacOS/Veldway Control").string());

  // Same bundle again: nothing is rewritten, no line logged; other files stay.
  std::ofstream(home_ / kChromium / "com.example.other.json") << "{}";
  // The unrelated file shows that install touches only its own manifests and does not clear the
  // folder.
  log.lines.clear();
  // The same bundle a second time matches what is on disk, so nothing is written or logged.
  manifestsFor(installed).install(log);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(fs::exists(home_ / kChromium / "com.example.other.json"));
  // A name starting with a dot would be a leftover temporary file from writing a manifest; none
  // may remain.
  for (const auto& entry : fs::directory_iterator(home_ / kChromium)) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "no temp file left: " << entry.path();
  }
}

TEST_F(NativeHostManifestsTest, FailuresAreLoggedAndDoNotStopTheRest) {
  RecordingLog log;
  // A bundle without the hosts writes nothing.
  fs::create_directories(root_ / "Bare.app/Contents");
  // Bare.app lacks the host executables, so a single "not written" line is logged and not even
  // .config is created.
  manifestsFor(root_ / "Bare.app").install(log);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("not written"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / ".config"));

  // Firefox's folder cannot be made (a file is in the way): logged, and
  // Chromium's manifests are still written.
  log.lines.clear();
  // A regular file named .mozilla blocks creating kFirefox's folder.
  std::ofstream(home_ / ".mozilla") << "not a folder";
  manifestsFor(makeBundle("Veldway.app")).install(log);
  // lines[2] is the kFirefox failure, which shows kChromium's two manifests were handled first and
  // that processing went on after the error.
  ASSERT_EQ(log.lines.size(), 4u);
  EXPECT_NE(log.lines[2].find("cannot write"), std::string::npos) << log.lines[2];
  EXPECT_TRUE(fs::exists(home_ / kChromium / "dev.quillfern.veldway.control.json"));
}

}  // namespace
}  // namespace vw
