// The setup wizard with a real Chromium, as a person goes through it: the
// wizard's window (the application's own composition) under Xvfb, the real
// helper with Debian's tinyproxy as its provider, an HTTPS site on an address
// of a network namespace this test made, and Chromium with a profile of the
// test's own, found by the application through a desktop entry in the test's
// home. The person's own part (installing the extension) is played by
// starting Chromium with the extension loaded. Screenshots of every step are
// kept in the build folder (tests/e2e/wizard/screens/chromium-*.png).
//
// Runs isolated (tests/support/isolate.sh): everything it starts lives in
// its namespaces and is stopped by the test.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/wizard/wizard_driver.h"
#include "integration/routing/peer_lab.h"
#include "linux/desktop/native_host_manifests.h"
#include "linux/log/system_log.h"
#include "support/e2e.h"
#include "support/x11/x11_window.h"

namespace vw::test {
namespace {

using namespace std::chrono_literals;
using helperd::test::PeerLab;
using helperd::test::Tinyproxy;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kExtensionId = "elfjjaiphfnhpoaoklefhghofmiiaonk";

std::string quoted(const std::string& text) { return "'" + text + "'"; }

class ChromiumWizardTest : public WizardWindowTest {
 protected:
  void SetUp() override {
    WizardWindowTest::SetUp();
    if (HasFatalFailure()) return;
    extension_ = bundle_ + "/Contents/PlugIns/Veldway Extension.appex/Contents/Resources/chromium-extension";
    ASSERT_TRUE(fs::exists(extension_ + "/manifest.json")) << extension_;

    // The world: chosen.test is an HTTPS site in a namespace of its own,
    // reached from here only through the engine and its provider.
    fs::create_directories(home_ + "/lab");
    lab_ =
        std::make_unique<PeerLab>(home_ + "/lab", std::vector<std::string>{"chosen.test", "www.chosen.test"});
    ASSERT_EQ(lab_->error(), "");
    tinyproxy_ = std::make_unique<Tinyproxy>(home_ + "/tinyproxy");
    ASSERT_TRUE(tinyproxy_->start()) << tinyproxy_->log();
    startOrigin();

    fs::create_directories(home_ + "/.veldway");
    std::ofstream(home_ + "/.veldway/providers.json")
        << json{{"providers",
                 {{{"id", "nl-ams"}, {"name", "Amsterdam"}, {"cc", "nl"}, {"proxy", tinyproxy_->proxy()}}}}}
               .dump();
    // Private, as the helper expects them.
    fs::permissions(home_ + "/.veldway", fs::perms::owner_all);
    fs::permissions(home_ + "/.veldway/providers.json", fs::perms::owner_read | fs::perms::owner_write);
    helper_ = ChildGuard::start({bundle_ + "/Contents/Resources/bin/veldwayd"}, {}, home_ + "/helperd.log");
    ASSERT_TRUE(waitUntil([&] { return status().has_value(); }, 20s)) << readFile(home_ + "/helperd.log");

    installChromium();
    // What the application does at launch: tell the browsers where the
    // extension's native hosts are.
    SystemLog log;
    NativeHostManifests(bundle_, home_, NativeHostManifests::configHome(home_)).install(log);
  }

  void TearDown() override {
    app_.stop();
    stopChromium();
    helper_.stop();
    origin_.stop();
    tinyproxy_.reset();
    lab_.reset();
    WizardWindowTest::TearDown();
  }

  void startOrigin() {
    const std::string cert = home_ + "/origin.pem", key = home_ + "/origin.key";
    runCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=chosen.test -addext "
        "subjectAltName=DNS:chosen.test,DNS:www.chosen.test -keyout " +
        quoted(key) + " -out " + quoted(cert) + " 2>&1");
    ASSERT_TRUE(fs::exists(cert));
    const std::string script = envOr("VW_SOURCE_DIR", ".") + "/tests/e2e/wizard/tls_origin.mjs";
    origin_ =
        ChildGuard::start({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(lab_->worldPid()) + "/ns/net",
                           "--", "/usr/bin/node", script, PeerLab::kWebAddress, cert, key},
                          {}, home_ + "/origin.log");
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(home_ + "/origin.log").find("listening") != std::string::npos; }, 20s))
        << readFile(home_ + "/origin.log");
  }

  // Chromium as a person has it, found through their desktop entry; the
  // entry starts it with this test's flags: no sandbox (the test runs as
  // root in its namespaces), the test's own certificate accepted, a
  // DevTools port on loopback for the test to look at its tabs, and the
  // extension loaded once the "person" has installed it.
  void installChromium() {
    const std::string bin = home_ + "/bin";
    fs::create_directories(bin);
    const std::string wrapper = bin + "/chromium";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "if [ -e \"$HOME/extension-installed\" ]; then set -- "
                           << quoted("--load-extension=" + extension_)
                           << " \"$@\"; fi\n"
                              "exec /usr/bin/chromium --no-sandbox --disable-gpu --no-first-run "
                              "--no-default-browser-check --disable-background-networking "
                              "--disable-component-update --disable-sync --password-store=basic "
                              "--disable-features=DisableLoadExtensionCommandLineSwitch "
                              "--ignore-certificate-errors --remote-debugging-port=0 "
                              "--window-position=890,0 --window-size=700,900 \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    const std::string apps = home_ + "/.local/share/applications";
    fs::create_directories(apps);
    std::ofstream(apps + "/chromium.desktop")
        << "[Desktop Entry]\nType=Application\nName=Chromium\n"
           "Exec="
        << wrapper
        << " %U\nIcon=chromium\n"
           "MimeType=text/html;x-scheme-handler/http;x-scheme-handler/https;\n";
    fs::create_directories(home_ + "/.config");
    std::ofstream(home_ + "/.config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=chromium.desktop\n"
           "x-scheme-handler/https=chromium.desktop\ntext/html=chromium.desktop\n";
  }

  // This namespace's Chromium processes (all of them are the test's).
  std::vector<pid_t> chromiumPids() const {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      const auto exe = fs::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe.filename() == "chromium") pids.push_back(std::stoi(name));
    }
    return pids;
  }
  void stopChromium() {
    for (pid_t pid : chromiumPids()) ::kill(pid, SIGKILL);
    waitUntil([&] { return chromiumPids().empty(); }, 10s);
  }

  // The browser's tabs as its DevTools port lists them.
  json tabs() const {
    const std::string port = readFile(home_ + "/.config/chromium/DevToolsActivePort");
    if (port.empty()) return json::array();
    const auto list = json::parse(
        runCommand("curl -s -m 2 http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/json/list"),
        nullptr, false);
    return list.is_array() ? list : json::array();
  }
  bool hasTab(const std::function<bool(const json&)>& match) const {
    for (const auto& t : tabs())
      if (t.value("type", "") == "page" && match(t)) return true;
    return false;
  }

  void startWizard() {
    startWindow({host_, bundle_, fifo_, "-"}, {{"PATH", home_ + "/bin:" + envOr("PATH", "/usr/bin:/bin")}});
  }

  // The last line the page wrote after `marker`, as JSON.
  std::optional<json> lastLogged(const std::string& marker) const { return lastLoggedJson(appLog(), marker); }

  // What the page shows, asked through its console: `expression` is
  // evaluated in the page and its value read back from the log.
  json ask(const std::string& expression) {
    const std::string marker = "Veldway test: answer " + std::to_string(++asked_) + " ";
    js("console.info(" + json(marker).dump() + " + JSON.stringify(" + expression + "))");
    std::optional<json> answer;
    waitUntil([&] { return (answer = lastLogged(marker)).has_value(); }, 10s);
    return answer.value_or(json());
  }

  // A screenshot once the screen stops changing (WebKit and Chromium paint
  // in processes of their own).
  void screenshot(const std::string& name) {
    // A browser may keep something moving (a caret, a spinner); the picture
    // is kept either way, and only looked at.
    if (!settledScreenshot(display_, home_, screens_ + "/chromium-" + name + ".png", 0, 20s))
      std::fprintf(stderr, "screenshot %s: the screen did not settle; kept the last picture\n", name.c_str());
  }

  std::string extension_;
  std::unique_ptr<PeerLab> lab_;
  std::unique_ptr<Tinyproxy> tinyproxy_;
  ChildGuard origin_, helper_;
  int asked_ = 0;
};

TEST_F(ChromiumWizardTest, FromNoExtensionToARoutedSiteAndTheControlCenter) {
  startWizard();
  ASSERT_TRUE(waitForPage([](const json& s) { return s["helperRunning"] == true; })) << appLog();
  ASSERT_TRUE(waitUntil(
      [&] {
        auto b = lastLogged("Veldway wizard: browser ");
        return b && (*b)["name"] == "Chromium";
      },
      10s))
      << appLog();
  screenshot("1-browser-not-open");

  // 1. The wizard opens Chromium; the extension is not in it yet, so the
  //    page shows how to install it, with the bundle's folder.
  click("[data-action=openSafari]");
  ASSERT_TRUE(waitForPage([](const json& s) { return s["safariRunning"] == true; })) << appLog();
  ASSERT_TRUE(waitForPage([](const json& s) { return s["extensionEnabled"] == false; }));
  EXPECT_TRUE(waitUntil([&] { return !tabs().empty(); }, 20s)) << "Chromium has no DevTools port";
  EXPECT_EQ(ask("document.querySelector('[data-role=copy-path-text]').textContent"), extension_);
  const std::string steps = ask("document.querySelector('[data-role=howto]').innerText").get<std::string>();
  EXPECT_NE(steps.find("chrome://extensions"), std::string::npos) << steps;
  EXPECT_NE(steps.find("Load unpacked"), std::string::npos) << steps;
  screenshot("2-install-guide");

  // 2. The person installs the extension (here: Chromium restarted with it
  //    loaded); its live connection turns the step green.
  stopChromium();
  std::ofstream(home_ + "/extension-installed").flush();
  click("[data-action=openSafari]");
  ASSERT_TRUE(waitForPage(
      [](const json& s) { return s["safariRunning"] == true && s["extensionEnabled"] == true; }, 60s))
      << appLog();
  EXPECT_EQ(ask("document.querySelector('.step[data-step=extension]').dataset.status"), "done");
  screenshot("3-extension-on");

  // 3. Routing the site: the helper takes it, starts the engine, and the
  //    wizard opens it in Chromium.
  // The provider in the Netherlands is checked once a site uses it; until
  // then the page knows it from the helper's list.
  ASSERT_TRUE(waitUntil(
      [&] { return appLog().find(R"("id":"nl-ams","name":"Amsterdam","cc":"nl")") != std::string::npos; },
      60s))
      << appLog();
  js("document.querySelector('#site-input').value = 'chosen.test'");
  click("#site-add");
  // Germany first, where the person has no way out: the route step's button
  // opens the control center in Chromium at its form for a new one there.
  js("var s = document.querySelector('#cc-select'); s.value = 'de'; s.dispatchEvent(new Event('change'))");
  ASSERT_EQ(ask("document.querySelector('.step[data-step=route] [data-role=status]').textContent"),
            "No way out");
  click("[data-role=new-provider]");
  const std::string form =
      std::string("chrome-extension://") + kExtensionId + "/options.html#new-provider=de";
  std::string formTab;
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const auto& t : tabs())
          if (t.value("url", "") == form) formTab = t.value("id", "");
        return !formTab.empty();
      },
      30s))
      << tabs().dump(1);
  screenshot("3b-new-provider-form");
  // Closed again, so the hand-off below has to open a control center of its own.
  const std::string devtools = readFile(home_ + "/.config/chromium/DevToolsActivePort");
  runCommand("curl -s -m 5 'http://127.0.0.1:" + devtools.substr(0, devtools.find('\n')) + "/json/close/" +
             formTab + "'");

  js("var s = document.querySelector('#cc-select'); s.value = 'nl'; s.dispatchEvent(new Event('change'))");
  click("[data-action=routeSeeds]");
  ASSERT_TRUE(waitUntil(
      [&] {
        auto s = status();
        return s && (*s)["running"] == true && (*s)["sites"].contains("chosen.test");
      },
      30s))
      << readFile(home_ + "/helperd.log");
  EXPECT_TRUE(waitUntil(
      [&] {
        return hasTab([](const json& t) {
          return t.value("url", "") == "https://chosen.test/" &&
                 t.value("title", "") == "Routed: chosen.test";
        });
      },
      30s))
      << tabs().dump(1);
  // The page routing opened went through the provider from its very first
  // request: the application opens it through the extension, which brings
  // its routes up to date before it loads anything.
  EXPECT_NE(readFile(home_ + "/origin.log").find(std::string(PeerLab::kTinyproxyAddress) + " chosen.test /"),
            std::string::npos)
      << readFile(home_ + "/origin.log");
  EXPECT_EQ(readFile(home_ + "/origin.log").find(std::string(PeerLab::kHostAddress) + " chosen.test"),
            std::string::npos)
      << "the first page went direct: " << readFile(home_ + "/origin.log");
  // A later page of the site goes the same way.
  ASSERT_TRUE(waitForPage([](const json& s) { return s["siteRouted"] == true; }, 30s)) << appLog();
  const std::string port = readFile(home_ + "/.config/chromium/DevToolsActivePort");
  runCommand("curl -s -m 5 -X PUT 'http://127.0.0.1:" + port.substr(0, port.find('\n')) +
             "/json/new?https://www.chosen.test/'");
  EXPECT_TRUE(waitUntil(
      [&] {
        return readFile(home_ + "/origin.log")
                   .find(std::string(PeerLab::kTinyproxyAddress) + " www.chosen.test /") != std::string::npos;
      },
      20s))
      << "the page came through the provider: " << readFile(home_ + "/origin.log");
  EXPECT_EQ(readFile(home_ + "/origin.log").find(std::string(PeerLab::kHostAddress) + " www.chosen.test"),
            std::string::npos)
      << "nothing of the routed site went direct";
  screenshot("4-routed");

  // 4. The hand-off opens the extension's control center in Chromium.
  click("[data-action=openControlCenter][data-force=false]");
  EXPECT_TRUE(waitUntil(
      [&] {
        return hasTab([](const json& t) {
          return t.value("url", "").rfind(std::string("chrome-extension://") + kExtensionId + "/options.html",
                                          0) == 0;
        });
      },
      30s))
      << tabs().dump(1);
  screenshot("5-control-center");
}

}  // namespace
}  // namespace vw::test
