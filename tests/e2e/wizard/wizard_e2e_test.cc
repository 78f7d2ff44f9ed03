// The setup wizard for real: a WebKitGTK window under Xvfb, the real helper
// on its control port, the stand-in browser and extension services, and the
// page driven through its own buttons. Screenshots of every step are kept in
// the build folder (tests/e2e/wizard/screens/) for a person to look at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/wizard/wizard_driver.h"
#include "support/e2e.h"
#include "support/x11/x11_window.h"

namespace vw::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kExtension = "dev.quillfern.veldway.Extension";

class WizardE2ETest : public WizardWindowTest {
 protected:
  void SetUp() override {
    WizardWindowTest::SetUp();
    if (HasFatalFailure()) return;
    safariState_ = home_ + "/.veldway-platform/safari";
    fs::create_directories(safariState_);
    // URLs the wizard has opened land in a file instead of a browser.
    urlOpener_ = home_ + "/record-url";
    std::ofstream(urlOpener_) << "#!/bin/sh\necho \"$1\" >> \"" << home_ << "/opened-urls.log\"\n";
    fs::permissions(urlOpener_, fs::perms::owner_all);
  }

  void TearDown() override {
    // The stand-in browser, started by the wizard (detached) or by the test.
    std::istringstream log(readFile(safariState_ + "/browser.log"));
    std::string event;
    int pid = 0;
    while (log >> event >> pid) {
      if (event == "start" && pid > 0) ::kill(pid, SIGKILL);
    }
    app_.stop();
    browser_.stop();
    helper_.stop();
    proxy_.stop();
    WizardWindowTest::TearDown();
  }

  void startHelper() {
    helper_ = ChildGuard::start({bundle_ + "/Contents/Resources/bin/veldwayd"}, {}, home_ + "/helperd.log");
    ASSERT_TRUE(waitUntil([&] { return status().has_value(); }, 20s)) << readFile(home_ + "/helperd.log");
  }

  // The page is told about a Chromium, whatever is installed here.
  void startWizard(const std::string& browser = "Chromium|chromium|chromium") {
    startWindow({host_, bundle_, fifo_, urlOpener_}, {{"VW_WIZARD_BROWSER", browser}});
  }

  // The application itself, from the built bundle.
  void startApplication() { startWindow({bundle_ + "/Contents/MacOS/Veldway"}); }

  bool waitForHelper(const std::function<bool(const json&)>& condition,
                     std::chrono::milliseconds timeout = 20s) {
    return waitUntil(
        [&] {
          auto s = status();
          return s && condition(*s);
        },
        timeout);
  }

  // Saves a screenshot once the window shows what the page was last told:
  // WebKit paints in its own process and, busy starting up, can show an
  // early frame for a few seconds, so wait for the picture to settle.
  void screenshot(const std::string& name, bool windowShown = true) {
    const std::string kept = screens_ + "/" + name + ".png";
    if (!windowShown) {
      std::this_thread::sleep_for(1500ms);
      EXPECT_TRUE(display_.screenshot(kept)) << name;
      return;
    }
    EXPECT_TRUE(settledScreenshot(display_, home_, kept, 51, 20s))
        << name << ": the window did not settle on a picture";
  }

  std::string openedUrls() const { return readFile(home_ + "/opened-urls.log"); }

  // What the page shows, as JSON: the value of `expression`, written to the
  // page's console (and so the application's log) under a marker of its own.
  std::optional<json> ask(const std::string& expression) {
    const std::string marker = "Veldway probe " + std::to_string(++probes_) + ": ";
    js("console.info('" + marker + "' + JSON.stringify(" + expression + "))");
    std::optional<json> value;
    waitUntil([&] { return (value = lastLoggedJson(appLog(), marker)).has_value(); }, 10s);
    return value;
  }
  json routeStep() {
    return ask("{status: document.querySelector('.step[data-step=route] [data-role=status]').textContent,"
               " text: document.querySelector('#body-route').innerText,"
               " newProvider: !document.querySelector('[data-role=new-provider]').hidden,"
               " route: !document.querySelector('[data-action=routeSeeds]').hidden,"
               " provider: document.querySelector('.step[data-step=provider] "
               "[data-role=status]').textContent,"
               " page: document.body.innerText}")
        .value_or(json());
  }

  // A way out abroad as a person has one: Debian's tinyproxy, here on this
  // test's own loopback.
  std::string startProxy() {
    const std::string dir = home_ + "/tinyproxy";
    fs::create_directories(dir);
    std::ofstream(dir + "/tinyproxy.conf") << "Port 3128\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                                           << "LogFile \"" << dir << "/tinyproxy.log\"\nLogLevel Connect\n"
                                           << "User root\nGroup root\n";
    proxy_ =
        ChildGuard::start({"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, {}, dir + "/out.log");
    EXPECT_TRUE(waitUntil(
        [&] {
          return runCommand("curl -s -o /dev/null -w '%{http_code}' -m 1 http://127.0.0.1:3128/") != "000";
        },
        20s))
        << readFile(dir + "/out.log");
    return "http://127.0.0.1:3128";
  }

  // What the control center sends the helper for the person.
  json helperPost(const std::string& path, const json& body) {
    const std::string reply = runCommand("curl -s -m 10 -H 'Content-Type: application/json' --data-binary '" +
                                         body.dump() + "' http://127.0.0.1:8770" + path);
    return json::parse(reply, nullptr, false);
  }

  std::string safariState_, urlOpener_;
  ChildGuard helper_, browser_, proxy_;
  int probes_ = 0;
};

TEST_F(WizardE2ETest, WithoutAHelperThePageSaysSoAndShowsNoPort) {
  startWizard();
  ASSERT_TRUE(waitForPage([](const json& s) { return s.contains("helperRunning"); })) << appLog();
  auto s = *pageState();
  EXPECT_EQ(s["helperRunning"], false);
  EXPECT_TRUE(s["controlPort"].is_null());
  EXPECT_EQ(s["safariRunning"], false);
  screenshot("0-no-helper");
}

// What the page says about the browser, looked at: none installed, and the
// install steps for Firefox (the Chromium ones are in the walk-through).
struct BrowserCase {
  const char* name;
  const char* described;  // VW_WIZARD_BROWSER
  const char* logged;     // the page's own account of it
  const char* expand;     // a step to open before the screenshot, or ""
};
void PrintTo(const BrowserCase& c, std::ostream* os) { *os << c.name; }
class BrowserStepTest : public WizardE2ETest, public ::testing::WithParamInterface<BrowserCase> {};

TEST_P(BrowserStepTest, ThePageShowsTheBrowserAsDescribed) {
  const auto& c = GetParam();
  startHelper();
  startWizard(c.described);
  ASSERT_TRUE(waitForPage([](const json& s) { return s["helperRunning"] == true; })) << appLog();
  EXPECT_NE(appLog().find(std::string("Veldway wizard: browser ") + c.logged), std::string::npos) << appLog();
  if (*c.expand) click(std::string(".step[data-step=") + c.expand + "] .step-head");
  screenshot(std::string("0-") + c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Described, BrowserStepTest,
    ::testing::Values(BrowserCase{"no-browser", "none", R"({"known":true,"found":false)", ""},
                      BrowserCase{"firefox-install-guide", "Firefox|firefox|firefox-esr",
                                  R"({"known":true,"found":true,"name":"Firefox","family":"firefox")",
                                  "extension"}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(WizardE2ETest, WalksThroughEveryStepAgainstTheRealHelper) {
  startHelper();
  startWizard();
  EXPECT_GE(window_->width, 420);
  EXPECT_GE(window_->height, 520);

  // 1. The page gets the live helper's port in its first pushes.
  ASSERT_TRUE(waitForPage([](const json& s) {
    return s["helperRunning"] == true && s["controlPort"] == 8770;
  })) << appLog();
  EXPECT_EQ((*pageState())["helperBackground"], false) << "a helper started by hand is not the agent";
  EXPECT_NE(
      appLog().find(
          R"(Veldway wizard: browser {"known":true,"found":true,"name":"Chromium","family":"chromium")"),
      std::string::npos)
      << "the page is told which browser it is about, beside the state push";
  screenshot("1-helper");

  // 2. "Open Safari" starts the stand-in browser from the bundle.
  click("[data-action=openSafari]");
  ASSERT_TRUE(waitForPage([](const json& s) { return s["safariRunning"] == true; })) << appLog();
  EXPECT_NE(readFile(safariState_ + "/browser.log").find("start "), std::string::npos);
  screenshot("2-safari");

  // 3. The settings pane opens; the user ticks the extension there.
  std::ofstream(safariState_ + "/enable-on-preferences").flush();
  click("[data-action=openExtensionPrefs]");
  ASSERT_TRUE(waitForPage([](const json& s) { return s["extensionEnabled"] == true; })) << appLog();
  EXPECT_NE(readFile(safariState_ + "/preferences.log").find(std::string("show-preferences ") + kExtension),
            std::string::npos);

  // 4. The helper has only its built-in "direct", which takes nothing
  //    abroad: no provider is connected, and the page hears the helper's list.
  ASSERT_TRUE(waitUntil(
      [&] {
        return appLog().find(R"(Veldway wizard: providers {"known":true,"list":[{"id":"direct")") !=
               std::string::npos;
      },
      20s))
      << appLog();
  EXPECT_EQ((*pageState())["providerConnected"], false);
  EXPECT_EQ(routeStep()["provider"], "None yet");
  screenshot("3-provider-none-yet");

  // 5. Picking a site tells the helper at once ("seedsChanged" and
  //    "intentChanged" end in POST /pending-seeds).
  js("document.querySelector('#site-input').value = 'Example.org'");
  click("#site-add");
  js("var s = document.querySelector('#cc-select'); s.value = 'de'; s.dispatchEvent(new Event('change'))");
  ASSERT_TRUE(waitForHelper([](const json& s) {
    return s["pendingSeeds"] == json({{"seeds", {"example.org"}}, {"intent", "example.org"}});
  })) << readFile(home_ + "/helperd.log");
  EXPECT_NE(appLog().find(R"(Veldway wizard: sent seedsChanged {"seeds":["example.org"]})"),
            std::string::npos);

  // 6. Germany has no way out: the route step says so, offers the control
  //    center's form for one instead of routing, and never blames the engine.
  json route = routeStep();
  EXPECT_EQ(route["status"], "No way out") << route.dump(1);
  EXPECT_NE(route["text"].get<std::string>().find("No way out in Germany yet"), std::string::npos)
      << route.dump(1);
  EXPECT_EQ(route["newProvider"], true);
  EXPECT_EQ(route["route"], false);
  EXPECT_EQ(route["page"].get<std::string>().find("Needs a restart"), std::string::npos);
  js("document.activeElement.blur(); document.querySelector('.step[data-step=route]').scrollIntoView()");
  screenshot("4-route-no-way-out");

  // The button opens the control center at its form for Germany.
  click("[data-role=new-provider]");
  EXPECT_TRUE(waitUntil(
      [&] {
        return openedUrls().find("https://veldway.quillfern.dev/veldway-open?new-provider=de\n") !=
               std::string::npos;
      },
      15s))
      << openedUrls();

  // 7. There the person adds a proxy in Germany; the control center saves
  //    and checks it. The route step goes on by itself, without a restart.
  const std::string proxy = startProxy();
  json added =
      helperPost("/providers/add", {{"id", "de-fra"}, {"name", "Frankfurt"}, {"cc", "de"}, {"proxy", proxy}});
  ASSERT_EQ(added.value("ok", false), true) << added.dump();
  json checked = helperPost("/providers/check", {{"id", "de-fra"}});
  ASSERT_EQ(checked.value("working", false), true) << checked.dump();
  ASSERT_TRUE(waitForPage([](const json& s) { return s["providerConnected"] == true; })) << appLog();
  route = routeStep();
  EXPECT_EQ(route["status"], "Not yet") << route.dump(1);
  EXPECT_EQ(route["newProvider"], false);
  EXPECT_EQ(route["route"], true);
  EXPECT_EQ(route["provider"], "Connected");
  js("document.querySelector('.step[data-step=route]').scrollIntoView()");
  screenshot("5-route-way-out-added");

  // 8. Routing adds the site with its country, starts the engine and opens
  //    the site in the browser; the site goes out through the proxy.
  click("[data-action=routeSeeds]");
  ASSERT_TRUE(waitForHelper([](const json& s) {
    return s["siteCount"] == 1 && s["sites"].contains("example.org") && s["running"] == true;
  })) << readFile(home_ + "/helperd.log");
  EXPECT_EQ((*status())["sites"]["example.org"]["cc"], "de");
  EXPECT_NE((*status())["sites"]["example.org"].value("provider", ""), "direct");
  EXPECT_TRUE(
      waitUntil([&] { return openedUrls().find("https://example.org/\n") != std::string::npos; }, 10s))
      << openedUrls();
  ASSERT_TRUE(waitForPage([](const json& s) { return s["engineNeedsRestart"] == false; }));
  screenshot("6-routed");

  // 7. A restart goes straight to the helper: it runs outside launchd and the
  //    app is not in a stable place.
  const auto before = (*status())["lastSelfCheck"];
  js("window.webkit.messageHandlers.restartEngine.postMessage({})");
  EXPECT_TRUE(waitForHelper([&](const json& s) { return s["lastSelfCheck"] != before; }, 20s));

  // 8. The hand-off opens the vendor page and nudges the helper once.
  click("[data-action=openControlCenter][data-force=false]");
  EXPECT_TRUE(waitUntil(
      [&] { return openedUrls().find("https://veldway.quillfern.dev/veldway-open\n") != std::string::npos; },
      15s))
      << openedUrls();
  EXPECT_TRUE(waitForHelper([](const json& s) { return s["openOptionsRequests"] == 1; }, 15s));
  screenshot("7-handoff");

  // 9. Closing hides the window; the application keeps running.
  click("[data-action=closeWizard]");
  EXPECT_TRUE(waitUntil(
      [&] {
        auto w = findWindowByTitle(display_.name(), "Veldway");
        return w && !w->mapped;
      },
      10s));
  EXPECT_TRUE(app_.running());
  screenshot("8-closed", /*windowShown=*/false);
}

// The application from the bundle shows the same wizard: it finds the helper
// already running, the page gets its port, and what the user types in the
// page reaches the helper.
TEST_F(WizardE2ETest, TheApplicationShowsTheWizardAndTypingASiteReachesTheHelper) {
  if (!fs::exists("/usr/lib/chromium/chromium")) GTEST_SKIP() << "needs Chromium";
  startHelper();
  // The person's default browser, by their desktop's records, is a headless Chromium
  // with our extension loaded; it runs, and the extension is on, so the site
  // is the step to do.
  const std::string chromium = home_ + "/bin/chromium";
  fs::create_directories(home_ + "/bin");
  std::ofstream(chromium)
      << "#!/bin/sh\nexec /usr/lib/chromium/chromium --headless=new --no-sandbox --disable-gpu "
      << "--no-first-run --no-default-browser-check --disable-sync "
      << "--disable-background-networking --disable-component-update "
      << "--disable-features=DisableLoadExtensionCommandLineSwitch "
      << "--user-data-dir=\"" << home_ << "/.config/chromium\" \"--load-extension=" << bundle_
      << "/Contents/PlugIns/Veldway Extension.appex/Contents/Resources/chromium-extension\" "
      << "\"$@\"\n";
  fs::permissions(chromium, fs::perms::owner_all);
  fs::create_directories(home_ + "/.local/share/applications");
  std::ofstream(home_ + "/.local/share/applications/chromium.desktop")
      << "[Desktop Entry]\nType=Application\nName=Chromium\nExec=" << chromium << " %U\n";
  // The default browser, so that the machine's own default is never asked.
  fs::create_directories(home_ + "/.config");
  std::ofstream(home_ + "/.config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=chromium.desktop\n"
         "x-scheme-handler/https=chromium.desktop\n";
  browser_ = ChildGuard::start({chromium});

  startApplication();
  ASSERT_TRUE(waitForPage(
      [](const json& s) {
        // Only the built-in "direct" here: no way out abroad is connected.
        return s["helperRunning"] == true && s["controlPort"] == 8770 && s["safariRunning"] == true &&
               s["extensionEnabled"] == true && s["providerConnected"] == false;
      },
      30s))
      << appLog();

  // The site field has the keyboard: type a site and press Return.
  const std::string window = std::to_string(window_->id);
  runCommand("DISPLAY=" + display_.name() + " xdotool windowfocus --sync " + window +
             " type --delay 40 'news.example.net' 2>&1");
  runCommand("DISPLAY=" + display_.name() + " xdotool key --window " + window + " Return 2>&1");
  EXPECT_TRUE(waitForHelper([](const json& s) {
    return s["pendingSeeds"] == json({{"seeds", {"news.example.net"}}, {"intent", "news.example.net"}});
  })) << appLog();
  EXPECT_NE(appLog().find(R"(Veldway wizard: sent seedsChanged {"seeds":["news.example.net"]})"),
            std::string::npos)
      << appLog();
  screenshot("app-site-typed");
}

}  // namespace
}  // namespace vw::test
