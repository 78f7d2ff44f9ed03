// The wizard page in a real WebKitGTK view under Xvfb, driven the way the
// application drives it: states through window.vwState, the stored sites
// through window.vwStoredIntent, the hand-off through window.vwHandoffComplete,
// and a person's clicks and keys. The page's clock is virtual: a script
// installed before the page's own replaces its timers and Date, and a test
// moves time on with __vt.advance(ms).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/wizard/x11_facts.h"
#include "linux/webview/gtk_wizard_view.h"
#include "platform/ui.h"
#include "support/e2e.h"

namespace vw::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One display and one GTK for the whole process: GTK initialises once.
class GtkDisplayEnvironment : public ::testing::Environment {
 public:
  // This is set up once for the whole process: Xvfb is started and DISPLAY set before
  // gtk_init_check, and NO_AT_BRIDGE keeps GTK's accessibility bridge off. There is no TearDown,
  // so the display stays up until GoogleTest destroys the environment.
  void SetUp() override {
    display_ = std::make_unique<XvfbDisplay>();
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display for GTK";
  }
  // The display name is passed to the xdotool commands and X11Facts, which connect as clients of
  // their own.
  static const std::string& name() { return instance->display_->name(); }
  static GtkDisplayEnvironment* instance;

 private:
  std::unique_ptr<XvfbDisplay> display_;
};
GtkDisplayEnvironment* GtkDisplayEnvironment::instance = nullptr;

// Runs GTK's main loop until `condition` holds; WebKit answers through it.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The condition is checked before each round, so a condition that already holds returns true
    // without pumping. Idle rounds sleep 2 ms.
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// new Date() with no arguments and Date.now() both report the virtual `now`, which starts at a
// fixed value. setTimeout only queues: nothing runs until __vt.advance(ms). advance runs the
// earliest timer due by the end, moving `now` to that timer's time first, and repeats, so timers
// queued by callbacks inside the window also run. For example, timers at +100 and +300 with
// advance(200): the +100 runs; if it queues +50, that runs at +150; then `now` becomes +200.
// Negative or non-numeric delays count as 0. setInterval is not replaced.
constexpr const char* kVirtualClock = R"JS(
(function () {
  let now = 1765584000000;
  let nextId = 1;
  const timers = new Map();
  const RealDate = Date;
  class VirtualDate extends RealDate {
    constructor(...args) { if (args.length === 0) super(now); else super(...args); }
    static now() { return now; }
  }
  window.Date = VirtualDate;
  window.setTimeout = function (fn, ms) {
    const id = nextId++;
    timers.set(id, { at: now + Math.max(0, Number(ms) || 0), fn });
    return id;
  };
  window.clearTimeout = function (id) { timers.delete(id); };
  window.__vt = {
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers)
          if (t.at <= end && (due === null || t.at < due[1].at)) due = [id, t];
        if (due === null) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = end;
    },
  };
})();
)JS";

// A handler is registered under each of these names. A page message under any other name is not
// recorded.
const std::vector<std::string> kMessageNames = {"openExtensionPrefs", "openLoginItems", "openSafari",
                                                "openControlCenter",  "refreshState",   "restartEngine",
                                                "routeSeeds",         "seedsChanged",   "intentChanged",
                                                "setupComplete",      "closeWizard"};

// `body` is parsed with exceptions off, so text that is not valid JSON becomes a discarded value
// rather than throwing.
struct Message {
  std::string name;
  json body;
};

// The states a wizard run goes through.
json pushed(std::initializer_list<std::pair<const char*, json>> fields) {
  // Every flag starts false and controlPort null; `fields` then overrides them or adds keys. For
  // example, kHelperOnly differs from the base only in helperRunning and controlPort.
  json s = {{"extensionEnabled", false},   {"helperRunning", false},     {"helperBackground", false},
            {"installStable", false},      {"providerConnected", false}, {"siteRouted", false},
            {"engineNeedsRestart", false}, {"safariRunning", false},     {"controlPort", nullptr}};
  for (const auto& [k, v] : fields) s[k] = v;
  return s;
}
const json kHelperOnly = pushed({{"helperRunning", true}, {"controlPort", 8770}});
const json kSafariOpen = pushed({{"helperRunning", true}, {"controlPort", 8770}, {"safariRunning", true}});
const json kReadyForSites = pushed({{"helperRunning", true},
                                    {"helperBackground", true},
                                    {"installStable", true},
                                    {"controlPort", 8770},
                                    {"safariRunning", true},
                                    {"extensionEnabled", true},
                                    {"providerConnected", true}});

// Each test gets a new window and view with the page loaded. The test then drives the page through
// vwState and the other window functions and reads it back through query().
class PageTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The default size sets the viewport that scrolling and visibility checks see.
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, "Veldway page test");
    gtk_window_set_default_size(window_, 480, 720);
    view_ = std::make_unique<GtkWizardView>(window_);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_->webView());
    // Injected at document start in the top frame, so the virtual clock replaces Date and the
    // timers before any of the page's own scripts run.
    WebKitUserScript* clock =
        webkit_user_script_new(kVirtualClock, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, clock);
    // The content manager keeps its own reference, so the script's reference can be dropped here.
    webkit_user_script_unref(clock);
    for (const auto& name : kMessageNames) {
      // Every app message is stored with its name and body, in arrival order. Tests compare names,
      // counts and the latest body.
      view_->addScriptMessageHandler(name, [this](const std::string& n, const std::string& body) {
        messages_.push_back({n, json::parse(body, nullptr, false)});
      });
    }
    // Probe answers go to a list of their own, so query() calls never show up in messages_ or
    // change its size.
    view_->addScriptMessageHandler("vwTestProbe", [this](const std::string&, const std::string& body) {
      probes_.push_back(json::parse(body, nullptr, false));
    });
    // Every finished navigation increments loads_; load() and reload() wait for it to grow.
    view_->setNavigationFinishedHandler([this] { ++loads_; });
    // The window is shown before loading, so the page starts in a mapped window.
    gtk_widget_show_all(GTK_WIDGET(window_));
    load();
  }

  // The view is destroyed before the window that holds it. Pending events are then drained for up
  // to 2 s so nothing from this test runs in the next.
  void TearDown() override {
    view_.reset();
    gtk_widget_destroy(GTK_WIDGET(window_));
    pumpUntil([] { return !g_main_context_pending(nullptr); }, 2s);
  }

  void load() {
    // Main.html is loaded from the bundle's Resources; that folder is also passed as the second
    // argument to loadFileURL.
    const std::string resources = envOr("VW_BUNDLE_DIR", "build/Veldway.app") + "/Contents/Resources";
    const int before = loads_;
    view_->loadFileURL(resources + "/Main.html", resources);
    // An ASSERT inside a helper only returns from that helper; callers that must stop check
    // HasFatalFailure.
    ASSERT_TRUE(pumpUntil([&] { return loads_ > before; })) << "the page did not load";
  }

  void reload() {
    const int before = loads_;
    webkit_web_view_reload(view_->webView());
    ASSERT_TRUE(pumpUntil([&] { return loads_ > before; })) << "the page did not reload";
  }

  // The value of a page expression, once everything evaluated before it ran.
  json query(const std::string& expression) {
    // Each call gets its own sequence number, and the expression's value is posted to vwTestProbe
    // with it. Scripts run in the order they are sent, so the answer also means everything
    // evaluated earlier has run. The loop keeps pumping until a probe with this seq arrives.
    const size_t seq = nextProbe_++;
    view_->evaluateJavaScript("window.webkit.messageHandlers.vwTestProbe.postMessage({seq:" +
                              std::to_string(seq) + ",value:(function(){return (" + expression + ");})()})");
    json out;
    const bool answered = pumpUntil([&] {
      for (const auto& p : probes_)
        if (p.is_object() && p.value("seq", size_t(-1)) == seq) {
          // A value the page posts as undefined arrives without the key and reads as null.
          out = p.contains("value") ? p["value"] : json(nullptr);
          return true;
        }
      return false;
    });
    // On a timeout (for example, an expression that throws) the failure is recorded and null is
    // returned. Callers that then call get<>() get a type_error.
    EXPECT_TRUE(answered) << "no answer to " << expression;
    return out;
  }
  // The statement is wrapped to return null, so js() still waits for its probe and returns only
  // after the statement has run.
  void js(const std::string& statement) { query("(function(){" + statement + ";return null;})()"); }
  // The state is dumped as JSON and passed as a literal argument to the page's function.
  void state(const json& s) { js("window.vwState(" + s.dump() + ")"); }
  void stored(const json& s) { js("window.vwStoredIntent(" + s.dump() + ")"); }
  // Only the virtual clock moves; WebKit's real time is untouched.
  void advance(std::chrono::milliseconds ms) { js("__vt.advance(" + std::to_string(ms.count()) + ")"); }
  // The selector is spliced between single quotes, so it must not contain one.
  void click(const std::string& selector) { js("document.querySelector('" + selector + "').click()"); }

  // The names are listed in the order the messages arrived.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& m : messages_) out.push_back(m.name);
    return out;
  }
  // Counts messages with this name across the whole test, including those sent before any given
  // step.
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& m : messages_) n += m.name == name;
    return n;
  }
  // Searches from the newest message, so the result is the most recent body; nullopt if none
  // arrived.
  std::optional<json> last(const std::string& name) const {
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it)
      if (it->name == name) return it->body;
    return std::nullopt;
  }

  std::string stepStatus(const std::string& step) {
    return query("document.querySelector('.step[data-step=" + step + "]').dataset.status").get<std::string>();
  }
  std::string stepText(const std::string& step) {
    return query("document.querySelector('.step[data-step=" + step + "] [data-role=status]').textContent")
        .get<std::string>();
  }
  // A step is open when its #body-<step> element is not hidden.
  bool stepOpen(const std::string& step) {
    return query("!document.querySelector('#body-" + step + "').hidden").get<bool>();
  }
  // A short description of the focused element: its action, id or label.
  std::string focused() {
    // With an action the result is the action, plus ":true" or ":false" when data-force is set, as
    // in "openControlCenter:true". Otherwise it is the id ("site-input"), the aria-label ("Remove
    // example.org") or the trimmed text.
    return query(
               "(function(){const e=document.activeElement; if(!e||e===document.body) return 'body';"
               "return e.dataset.action ? e.dataset.action + (e.dataset.force ? ':' + e.dataset.force : '')"
               " : e.id || e.getAttribute('aria-label') || e.textContent.trim();})()")
        .get<std::string>();
  }

  // Setting .value fires no input event; the click on Add is what makes the page take the site.
  void addSite(const std::string& site) {
    js("document.querySelector('#site-input').value = '" + site + "'");
    click("#site-add");
  }
  // Setting a select's value fires nothing, so a change event is dispatched by hand for the page
  // to react.
  void chooseCountry(const std::string& cc) {
    js("var s = document.querySelector('#cc-select'); s.value = '" + cc +
       "'; s.dispatchEvent(new Event('change'))");
  }

  GtkWindow* window_ = nullptr;
  std::unique_ptr<GtkWizardView> view_;
  std::vector<Message> messages_;
  std::vector<json> probes_;
  // Sequence numbers tie each query to its answer; they only increase within a test.
  size_t nextProbe_ = 0;
  int loads_ = 0;
};

// --- The window stops floating once only the hand-off is left -------------

struct CompletionCase {
  // The case name, used for the instantiated test name and by PrintTo.
  const char* name;
  // What happens in the page; true when "setupComplete" must have been sent.
  std::function<void(PageTest&)> run;
  // Whether exactly one "setupComplete" must have been sent after `run`.
  bool sent;
};

// Makes GoogleTest print the case by its name instead of the struct's bytes, which include a
// std::function.
void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class SetupCompleteTest : public PageTest, public ::testing::WithParamInterface<CompletionCase> {
 public:
  // Steps that need a test's access to the fixture.
  static void chooseAndRoute(PageTest& t) {
    // The reference is always a SetupCompleteTest, because only this suite's cases call it.
    auto& p = static_cast<SetupCompleteTest&>(t);
    p.state(kReadyForSites);
    p.addSite("example.org");
    p.chooseCountry("de");
    // Clicking route sends "routeSeeds" for example.org and "de". Whether the page treats the step
    // as finished depends on the push that follows.
    p.click("[data-action=routeSeeds]");
  }
  // Pushes one state to the page; the run lambdas use it to push the state that follows routing.
  static void push(PageTest& t, const json& s) { static_cast<SetupCompleteTest&>(t).state(s); }
};

TEST_P(SetupCompleteTest, IsSentOnceWhenEveryStepButTheHandOffIsDone) {
  // `run` pushes and clicks through the fixture; the count is then compared with the case's
  // `sent`.
  GetParam().run(*this);
  EXPECT_EQ(count("setupComplete"), GetParam().sent ? 1u : 0u);
  // Later pushes never send it again.
  state(kReadyForSites);
  // For cases where nothing was sent, these pushes may still send it once. EXPECT_LE allows that
  // but not a second message.
  state(kReadyForSites);
  EXPECT_LE(count("setupComplete"), 1u);
}

// The cases differ only in the push after routing. Only a push with the extension on and no engine
// restart needed lets setupComplete go out.
INSTANTIATE_TEST_SUITE_P(Runs, SetupCompleteTest,
                         ::testing::Values(
                             // The push after routing repeats the one before it.
                             CompletionCase{"RoutedInThePageThenTheSameStateAgain",
                                            [](PageTest& t) {
                                              SetupCompleteTest::chooseAndRoute(t);
                                              SetupCompleteTest::push(t, kReadyForSites);
                                            },
                                            true},
                             CompletionCase{"TheHelperConfirmsTheRoute",
                                            [](PageTest& t) {
                                              SetupCompleteTest::chooseAndRoute(t);
                                              json routed = kReadyForSites;
                                              routed["siteRouted"] = true;
                                              SetupCompleteTest::push(t, routed);
                                            },
                                            true},
                             CompletionCase{"RoutedButTheEngineNeedsARestart",
                                            [](PageTest& t) {
                                              SetupCompleteTest::chooseAndRoute(t);
                                              json broken = kReadyForSites;
                                              broken["engineNeedsRestart"] = true;
                                              SetupCompleteTest::push(t, broken);
                                            },
                                            false},
                             CompletionCase{"SitesChosenButNotRouted",
                                            [](PageTest& t) {
                                              // Sites and country are chosen but route is never
                                              // clicked, so the repeated push must not count as
                                              // completion.
                                              auto& p = static_cast<SetupCompleteTest&>(t);
                                              p.state(kReadyForSites);
                                              p.addSite("example.org");
                                              p.chooseCountry("de");
                                              p.state(kReadyForSites);
                                            },
                                            false},
                             CompletionCase{"ExtensionOff",
                                            [](PageTest& t) {
                                              SetupCompleteTest::chooseAndRoute(t);
                                              json off = kReadyForSites;
                                              off["extensionEnabled"] = false;
                                              SetupCompleteTest::push(t, off);
                                            },
                                            false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Busy buttons end with the state that shows their outcome -------------

struct BusyCase {
  // Names the instantiated test and is printed by PrintTo.
  const char* name;
  // Pushed before anything else.
  json before;  // the state when the button is pressed
  // Run after `before`, to set up what the button needs, such as a chosen site; null when nothing
  // is needed.
  std::function<void(PageTest&)> prepare;
  std::string button;  // selector
  // The exact text the button shows while busy.
  std::string workingLabel;
  // Pushed after 500 ms of virtual time.
  json after;    // the next push
  // Whether that push alone clears aria-busy and the working label.
  bool settles;  // with that push, before any time-out
};

// Prints the case by name, as the struct holds a std::function and json values.
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyTest : public PageTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyTest, TheNextStateThatShowsTheOutcomeEndsTheBusyLabel) {
  // The case is bound by reference, as GetParam returns the stored parameter.
  const auto& c = GetParam();
  // The state pushed here decides which buttons are shown before the click.
  state(c.before);
  if (c.prepare) c.prepare(*this);
  const std::string button = "document.querySelector('" + c.button + "')";
  click(c.button);
  ASSERT_EQ(query(button + ".textContent").get<std::string>(), c.workingLabel);
  // getAttribute returns a string, so the expected value is the string "true", not a boolean.
  EXPECT_EQ(query(button + ".getAttribute('aria-busy')"), "true");
  // Pressing it again while busy sends nothing more.
  const size_t sent = messages_.size();
  click(c.button);
  EXPECT_EQ(messages_.size(), sent);

  advance(500ms);
  state(c.after);
  // aria-busy must be removed entirely, which makes getAttribute return null, exactly when the
  // case settles.
  EXPECT_EQ(query(button + ".getAttribute('aria-busy')").is_null(), c.settles);
  EXPECT_EQ(query(button + ".textContent").get<std::string>() != c.workingLabel, c.settles);
  // Whatever the state, the time-out offers the button again.
  advance(40s);
  // 40 s of virtual time is past the busy time-out in every case here, settled or not.
  EXPECT_TRUE(query(button + ".getAttribute('aria-busy')").is_null());
}

// A single js call adds example.org and picks Germany, so routeSeeds has a site and a country to
// send.
const auto kSitePicked = [](PageTest& t) {
  auto& p = static_cast<BusyTest&>(t);
  p.js(
      "document.querySelector('#site-input').value = 'example.org'; "
      "document.querySelector('#site-add').click();"
      "var s = document.querySelector('#cc-select'); s.value = 'de'; s.dispatchEvent(new Event('change'))");
};
// The parameter is taken by value, so the shared constants passed in are never changed.
json with(json s, const char* field, json value) {
  s[field] = std::move(value);
  return s;
}

// The settling cases pair each button with a push that shows its outcome. The two waiting cases
// push a state where the outcome is still missing: the engine is down, or the browser is not
// running.
INSTANTIATE_TEST_SUITE_P(
    Actions, BusyTest,
    ::testing::Values(
        BusyCase{"RoutingEndsWhenTheHelperHasTheSites", kReadyForSites, kSitePicked,
                 "[data-action=routeSeeds]", "Routing…", kReadyForSites, true},
        BusyCase{"RoutingEndsWhenTheRouteIsConfirmed", kReadyForSites, kSitePicked,
                 "[data-action=routeSeeds]", "Routing…", with(kReadyForSites, "siteRouted", true), true},
        BusyCase{"RoutingWaitsWhileTheEngineIsDown", kReadyForSites, kSitePicked, "[data-action=routeSeeds]",
                 "Routing…", with(kReadyForSites, "engineNeedsRestart", true), false},
        BusyCase{"HandOffEndsWithTheBrowserRunning", kReadyForSites, nullptr,
                 "[data-action=openControlCenter][data-force=false]", "Opening…", kReadyForSites, true},
        BusyCase{"HandOffWaitsForTheBrowser", with(kReadyForSites, "safariRunning", false), nullptr,
                 "[data-action=openControlCenter][data-force=false]", "Opening…",
                 with(kReadyForSites, "safariRunning", false), false},
        BusyCase{"OpeningTheBrowserEndsWhenItRuns", kHelperOnly, nullptr, "[data-action=openSafari]",
                 "Opening your browser…", kSafariOpen, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A restart that changes no flag: the state after it looks like the one
// before, so only the application's word that it finished ends the wait.
TEST_F(PageTest, ARestartThatChangesNoFlagEndsWhenTheApplicationSaysItFinished) {
  // Pushed both before and after the click, so no flag in the state can tell that the restart
  // ended.
  const json needsRestart = with(kReadyForSites, "engineNeedsRestart", true);
  const std::string button = "document.querySelector('.step[data-step=engine] [data-action=restartEngine]')";
  state(needsRestart);
  // The idle label is saved here, to check that it comes back after the restart.
  const std::string label = query(button + ".textContent").get<std::string>();
  click(".step[data-step=engine] [data-action=restartEngine]");
  // A query answer is json, compared here with the string directly.
  ASSERT_EQ(query(button + ".textContent"), "Restarting…");
  advance(2s);
  // Two seconds into the restart, the same state arrives again and must leave the button busy.
  state(needsRestart);  // a refresh while the restart runs
  EXPECT_EQ(query(button + ".textContent"), "Restarting…");

  // The && leaves nothing called if the page has no vwRestartFinished; the label check below then
  // fails.
  js("window.vwRestartFinished && window.vwRestartFinished({accepted: true})");
  // The push after the finish notice is what redraws the button with its idle label.
  state(needsRestart);
  EXPECT_EQ(query(button + ".textContent"), label);
  EXPECT_TRUE(query(button + ".getAttribute('aria-busy')").is_null());
}

// Hidden (after the hand-off), the page hears nothing, as the application
// stops pushing: that silence is no lost contact. Shown again, only silence
// from then on counts.
TEST_F(PageTest, SilenceWhileTheWindowIsHiddenIsNoLostContact) {
  // The last push happens before the window is hidden.
  const std::string banner = "document.querySelector('#banner')";
  state(kReadyForSites);
  gtk_widget_hide(GTK_WIDGET(window_));
  // WebKit reports the page hidden only after GTK has unmapped the window, so the test pumps until
  // the page agrees.
  ASSERT_TRUE(pumpUntil([&] { return query("document.hidden") == true; }, 10s))
      << "the page never saw it hidden";
  // This minute of silence passes while the page is hidden.
  advance(60s);
  gtk_widget_show_all(GTK_WIDGET(window_));
  ASSERT_TRUE(pumpUntil([&] { return query("document.hidden") == false; }, 10s));
  // Right after being shown, the stale silence must not raise the banner.
  EXPECT_EQ(query(banner + ".hidden"), true) << query(banner + ".textContent");
  advance(6s);
  EXPECT_EQ(query(banner + ".hidden"), true);
  // Together with the 6 s above, 8 s of silence while shown raise the banner; 6 s do not. Only
  // time since the window was shown again counts.
  advance(2s);
  EXPECT_EQ(query(banner + ".hidden"), false) << "silence while shown still counts";
  EXPECT_NE(query(banner + ".textContent").get<std::string>().find("Lost contact"), std::string::npos);
}

// --- A helper that the launch is still bringing up is not an alarm --------

struct StartingCase {
  // Printed by PrintTo and used as the test name.
  const char* name;
  // The times are measured from when the page loaded; each state is pushed at its time.
  std::vector<std::pair<std::chrono::milliseconds, json>> pushes;  // time since load, state
  // Extra virtual time after the last push, with no further push.
  std::chrono::milliseconds thenWait;                              // with no push
  // The expected data-status and status text of the helper step.
  std::string status, text;
  // Whether the helper-retry control is expected to be visible.
  bool retryShown;
};

// Prints the case by name, as it holds json states.
void PrintTo(const StartingCase& c, std::ostream* os) { *os << c.name; }

class HelperStartingTest : public PageTest, public ::testing::WithParamInterface<StartingCase> {};

TEST_P(HelperStartingTest, HelperStepAfterThePushes) {
  const auto& c = GetParam();
  std::chrono::milliseconds at{0};
  // The times are absolute, so the clock moves by the difference from the previous push. For
  // example, pushes at 6 s and 35 s advance 6 s, push, advance 29 s, push.
  for (const auto& [when, s] : c.pushes) {
    advance(when - at);
    at = when;
    state(s);
  }
  advance(c.thenWait);
  EXPECT_EQ(stepStatus("helper"), c.status);
  EXPECT_EQ(stepText("helper"), c.text);
  EXPECT_EQ(query("!document.querySelector('[data-role=helper-retry]').hidden"), c.retryShown);
  if (!c.retryShown) {
    // While the helper is still starting, the focus must not sit on the engine's restart button.
    EXPECT_NE(focused(), "restartEngine");
  }
  if (c.status == "current") {
    // Zero client rects means the actions row is not rendered, not just empty.
    EXPECT_EQ(query("document.querySelector('#body-helper .actions').getClientRects().length"), 0)
        << "no empty row of buttons while the helper starts";
  }
}

// Every flag false and no control port: the state of a helper that is not up.
const json kNoHelper = pushed({});

// The limit lies between 35 s and 36.1 s after load. A helper that was seen and then lost is an
// alarm at once, at 10 s. In TimeUpWithoutAnotherPush, 6 s plus 31 s of silence reach 37 s, with
// no push after the 6 s one. HelperUp has helperBackground false, hence "This session only".
INSTANTIATE_TEST_SUITE_P(
    Times, HelperStartingTest,
    ::testing::Values(
        StartingCase{"AtSixSeconds", {{6s, kNoHelper}}, 0s, "current", "Starting…", false},
        // The launch-time recovery may spawn the helper as late as ~32 s.
        StartingCase{
            "AtThirtyFiveSeconds", {{6s, kNoHelper}, {35s, kNoHelper}}, 0s, "current", "Starting…", false},
        StartingCase{"AfterTheRecoveryCouldHaveFinished",
                     {{6s, kNoHelper}, {36'100ms, kNoHelper}},
                     0s,
                     "attention",
                     "Not responding",
                     true},
        // No push needed: the page redraws itself when the time is up.
        StartingCase{"TimeUpWithoutAnotherPush", {{6s, kNoHelper}}, 31s, "attention", "Not responding", true},
        StartingCase{"HelperSeenThenGone",
                     {{4s, kHelperOnly}, {10s, kNoHelper}},
                     0s,
                     "attention",
                     "Not responding",
                     true},
        StartingCase{"HelperUp", {{8s, kHelperOnly}}, 0s, "done", "This session only", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The application's defaults are the one record of the chosen sites ----

struct StoredCase {
  // The case name, for the test name and PrintTo.
  const char* name;
  // Passed to window.vwStoredIntent after the reload.
  json stored;
  // The sites expected in the list after the reload, in order.
  std::vector<std::string> chips;
  // The expected status text of the site step.
  std::string siteStatus;
};

// Prints the case by name in test output.
void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

class StoredSitesTest : public PageTest, public ::testing::WithParamInterface<StoredCase> {};

// The first visit leaves two routed sites in the page. After the reload, only what the application
// stores may show up, and routing must read "Not yet" until the helper says otherwise.
TEST_P(StoredSitesTest, AReloadShowsWhatTheApplicationStoredNotWhatThePageHadBefore) {
  const auto& c = GetParam();
  // A first visit: sites chosen and routed in the page.
  state(kReadyForSites);
  addSite("first.example");
  addSite("second.example");
  chooseCountry("nl");
  click("[data-action=routeSeeds]");
  state(kReadyForSites);
  // The first visit has to reach "Handed over", so the reload's "Not yet" below comes from
  // reloading and not from a route that never happened.
  ASSERT_EQ(stepText("route"), "Handed over");

  // The application relaunches: a new page, the stored sites, a state.
  reload();
  stored(c.stored);
  state(kReadyForSites);
  EXPECT_EQ(query("Array.from(document.querySelectorAll('#site-list li span')).map(e => e.textContent)"),
            json(c.chips));
  EXPECT_EQ(stepText("site"), c.siteStatus);
  EXPECT_EQ(stepText("route"), "Not yet") << "routing is shown only as the helper reports it";
  // Reading localStorage can throw in this file-URL page; the try/catch maps that to 0 as well.
  EXPECT_EQ(query("(function(){try{return window.localStorage.length}catch(e){return 0}})()"), 0);
  // Adding a site builds on the stored list.
  addSite("third.example");
  std::vector<std::string> all = c.chips;
  all.push_back("third.example");
  // The new site is expected last, after the stored ones, in the seedsChanged body.
  EXPECT_EQ(last("seedsChanged"), json({{"seeds", all}}));
}

INSTANTIATE_TEST_SUITE_P(
    Stored, StoredSitesTest,
    ::testing::Values(
        StoredCase{"SeedsAndIntent",
                   {{"seeds", {"a.example", "b.example"}}, {"intent", "b.example"}},
                   {"a.example", "b.example"},
                   "Pick a country"},
        StoredCase{
            "IntentOnly", {{"seeds", nullptr}, {"intent", "c.example"}}, {"c.example"}, "Pick a country"},
        StoredCase{
            "ClearedIntentWinsOverSeeds", {{"seeds", {"a.example"}}, {"intent", ""}}, {}, "Not chosen"},
        StoredCase{"NothingStored", {{"seeds", nullptr}, {"intent", nullptr}}, {}, "Not chosen"},
        StoredCase{"OddEntriesDropped",
                   {{"seeds", {"A.Example", "not a site", "a.example"}}, {"intent", nullptr}},
                   {"a.example"},
                   "Pick a country"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The hand-off, on the page's side ---------------------------------------

TEST_F(PageTest, ControlCenterButtonsSendTheirForce) {
  // kSafariOpen puts a running browser in the state before the two buttons are clicked.
  state(kSafariOpen);
  click("[data-action=openControlCenter][data-force=true]");
  click("[data-action=openControlCenter][data-force=false]");
  ASSERT_EQ(count("openControlCenter"), 2u);
  // The second-to-last message is the first click's, as each click sends exactly one message.
  EXPECT_EQ(messages_[messages_.size() - 2].body, json({{"force", true}}));
  EXPECT_EQ(messages_.back().body, json({{"force", false}}));
}

TEST_F(PageTest, HandOffCompleteShowsTheEndAndTheStepsStayReachable) {
  // The application calls vwHandoffComplete after the hand-off; here the test calls it directly.
  state(kReadyForSites);
  js("window.vwHandoffComplete()");
  EXPECT_EQ(query("document.querySelector('#finished').hidden"), false);
  EXPECT_EQ(query("document.querySelector('#steps').hidden"), true);
  // The "finished" element itself takes the focus.
  EXPECT_EQ(focused(), "finished");
  EXPECT_EQ(stepText("handoff"), "Done");
  EXPECT_EQ(stepStatus("handoff"), "done");
  // Later pushes keep the end on screen.
  state(kReadyForSites);
  EXPECT_EQ(query("document.querySelector('#finished').hidden"), false);
  click("#back-to-steps");
  EXPECT_EQ(query("document.querySelector('#steps').hidden"), false);
  // Back in the steps, the focus lands on a step header.
  EXPECT_EQ(query("document.activeElement.classList.contains('step-head')"), true);
}

// WebRTC goes around any proxy; the route step says so and leads to the
// control center's switch, which the page cannot set itself.
TEST_F(PageTest, TheRouteStepOffersToKeepWebRtcInsideTheProxy) {
  // The route step's WebRTC offer is checked with the ready state pushed; no sites are needed.
  state(kReadyForSites);
  const std::string offer =
      query("document.querySelector('#body-route #webrtc-offer').textContent").get<std::string>();
  EXPECT_NE(offer.find("WebRTC"), std::string::npos) << offer;
  EXPECT_NE(offer.find("“Keep WebRTC inside the proxy”"), std::string::npos) << offer;
  EXPECT_NE(offer.find("whole browser"), std::string::npos) << offer;
  click("#webrtc-open");
  // The WebRTC link must send exactly one openControlCenter with force true.
  ASSERT_EQ(count("openControlCenter"), 1u);
  EXPECT_EQ(messages_.back().body, json({{"force", true}}));
}

// --- The route step and the ways out ---------------------------------------

const json kDirect = {{"id", "direct"},
                      {"name", "Direct (this machine)"},
                      {"cc", ""},
                      {"kind", "direct"},
                      {"connected", true},
                      {"state", "working"},
                      {"lastError", nullptr},
                      {"hint", ""}};
// Builds one ssh provider entry whose name equals its id. By default it is working with no error,
// and `connected` is given per case.
json wayOut(const char* id, const char* cc, bool connected, const char* state = "working",
            json lastError = nullptr) {
  return {{"id", id},
          {"name", id},
          {"cc", cc},
          {"kind", "ssh"},
          {"connected", connected},
          {"state", state},
          {"lastError", lastError},
          {"hint", ""}};
}
// Builds the argument for window.vwProviders: the providers, and the helper's problem messages for
// the route step.
json waysOut(std::vector<json> list, std::vector<std::string> problems = {}) {
  return {{"providers", list}, {"problems", problems}};
}
// A problem message from the helper, expected verbatim in the route step.
constexpr const char* kNotRouted =
    "example.org is not routed: its provider \"de-fra\" does not carry traffic (cannot connect to upstream "
    "socks5://127.0.0.1:41000: Connection refused)";
// Another helper problem message, here for a country with no provider.
constexpr const char* kNoProvider = "example.org is not routed: no provider for DE is set up";

// Names the instantiated test and is printed by PrintTo.
struct RouteCase {
  const char* name;
  // The state pushed once before and once after the site is chosen.
  json state;
  // Given to window.vwProviders before the first state push.
  json providers;  // what window.vwProviders is told
  // The expected status text of the route step.
  std::string routeStatus;
  std::vector<std::string> routeSays;  // in the route step's visible text
  bool newProviderButton;              // "Set up a way out in Germany" instead of routing
  // The expected status texts of the provider and engine steps.
  std::string providerStatus;
  std::string engineStatus;
};
// Prints the case by name in test output.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteStepTest : public PageTest, public ::testing::WithParamInterface<RouteCase> {
 public:
  // Hands the list to the page's window.vwProviders, as the application would.
  void providers(const json& p) { js("window.vwProviders(" + p.dump() + ")"); }
  // An element counts as shown when it exists and has client rects, so one hidden by display:none
  // or inside a hidden parent does not.
  bool shown(const std::string& selector) {
    return query("(function(){const e = document.querySelector('" + selector +
                 "'); return !!e && e.getClientRects().length > 0;})()")
        .get<bool>();
  }
  // innerText includes only rendered text, so hidden hints are not found in it.
  std::string routeText() {
    return query("document.querySelector('#body-route').innerText").get<std::string>();
  }
};

TEST_P(RouteStepTest, SaysWhatTheChosenCountryLacks) {
  // The case is read by reference for the whole test.
  const auto& c = GetParam();
  providers(c.providers);
  state(c.state);
  addSite("example.org");
  chooseCountry("de");
  js("document.activeElement.blur()");  // done typing
  // The state is pushed again after the blur, so the page redraws with the site and country
  // chosen.
  state(c.state);
  EXPECT_EQ(stepText("route"), c.routeStatus);
  EXPECT_TRUE(stepOpen("route"));
  const std::string said = routeText();
  for (const auto& phrase : c.routeSays)
    EXPECT_NE(said.find(phrase), std::string::npos) << phrase << " in\n" << said;
  EXPECT_EQ(shown("[data-role=new-provider]"), c.newProviderButton);
  EXPECT_EQ(shown("[data-action=routeSeeds]"), !c.newProviderButton);
  if (c.newProviderButton) {
    EXPECT_EQ(stepStatus("route"), "attention");
    EXPECT_EQ(focused(), "openControlCenter:true") << "the way forward has the keyboard";
  }
  EXPECT_EQ(stepText("provider"), c.providerStatus);
  EXPECT_EQ(stepText("engine"), c.engineStatus);
  // "Needs a restart" must not show even when the state has engineNeedsRestart set. The search for
  // "direct" is case-sensitive, so it looks only for the lowercase word.
  const std::string page = query("document.body.innerText").get<std::string>();
  EXPECT_EQ(page.find("Needs a restart"), std::string::npos) << page;
  EXPECT_EQ(page.find("direct"), std::string::npos) << "never offered as a way out:\n" << page;
}

// Each constant changes one field of kReadyForSites through with().
const json kConnected = with(kReadyForSites, "providerConnected", true);
const json kNotConnected = with(kReadyForSites, "providerConnected", false);
// The helper asks for attention while a chosen site is not routed.
const json kAttention = with(kNotConnected, "engineNeedsRestart", true);

// The engine step reads "Ready" in every case, kAttention included. The provider step follows only
// providers that are not direct: another country's connected one gives "Connected", while the
// route for Germany still has no way out.
INSTANTIATE_TEST_SUITE_P(
    States, RouteStepTest,
    ::testing::Values(RouteCase{"NoWayOutInTheCountry",
                                kNotConnected,
                                waysOut({kDirect}),
                                "No way out",
                                {"No way out in Germany yet", "Set up a way out in Germany"},
                                true,
                                "None yet",
                                "Ready"},
                      // Whatever the state says, direct alone is no connected provider.
                      RouteCase{"OnlyDirectNeverConnected",
                                kConnected,
                                waysOut({kDirect}),
                                "No way out",
                                {"No way out in Germany yet"},
                                true,
                                "None yet",
                                "Ready"},
                      RouteCase{"OnlyAnotherCountry",
                                kConnected,
                                waysOut({kDirect, wayOut("nl-ams", "nl", true)}),
                                "No way out",
                                {"No way out in Germany yet"},
                                true,
                                "Connected",
                                "Ready"},
                      RouteCase{"AProviderThatCarriesTraffic",
                                kConnected,
                                waysOut({kDirect, wayOut("de-fra", "de", true)}),
                                "Not yet",
                                {"Hand the sites to Veldway"},
                                false,
                                "Connected",
                                "Ready"},
                      RouteCase{"AProviderNotCheckedYet",
                                kNotConnected,
                                waysOut({kDirect, wayOut("de-fra", "de", false, "not checked")}),
                                "Not yet",
                                {"Hand the sites to Veldway"},
                                false,
                                "Not connected",
                                "Ready"},
                      RouteCase{"ASiteNotRouted",
                                kAttention,
                                waysOut({kDirect,
                                         wayOut("de-fra", "de", false, "not working", "Connection refused")},
                                        {kNotRouted}),
                                "Not routed",
                                {kNotRouted},
                                false,
                                "Not connected",
                                "Ready"},
                      RouteCase{"RoutedWithoutAWayOut",
                                kAttention,
                                waysOut({kDirect}, {kNoProvider}),
                                "No way out",
                                {"No way out in Germany yet", kNoProvider},
                                true,
                                "None yet",
                                "Ready"}),
    [](const auto& info) { return std::string(info.param.name); });

// The button opens the control center at the form for Germany; once a way
// out for Germany is there, the step goes on by itself.
TEST_F(RouteStepTest, TheControlCenterIsAskedForTheCountrysFormAndTheStepGoesOnOnceAWayOutIsThere) {
  // Only the direct entry exists, so choosing Germany shows the new-provider button.
  providers(waysOut({kDirect}));
  state(kNotConnected);
  addSite("example.org");
  chooseCountry("de");
  click("[data-role=new-provider]");
  ASSERT_EQ(count("openControlCenter"), 1u);
  // The country sent is the one chosen in the select.
  EXPECT_EQ(last("openControlCenter"), json({{"force", true}, {"newProvider", "de"}}));
  // The button shows "Opening…" while the control center opens.
  EXPECT_EQ(query("document.querySelector('[data-role=new-provider]').textContent"), "Opening…");

  // Added and checked in the control center: the next push says so.
  advance(2s);
  // The focus is dropped, as once a person is done with the form.
  js("document.activeElement.blur()");
  providers(waysOut({kDirect, wayOut("de-fra", "de", true)}));
  state(kConnected);
  // With a connected de-fra now listed, the route step is expected to go on by itself.
  EXPECT_EQ(stepText("route"), "Not yet");
  EXPECT_EQ(stepStatus("route"), "current");
  EXPECT_TRUE(shown("[data-action=routeSeeds]"));
  EXPECT_FALSE(shown("[data-role=new-provider]"));
  // The keyboard focus moves to the routing button.
  EXPECT_EQ(focused(), "routeSeeds");
  EXPECT_EQ(stepText("provider"), "Connected");
  click("[data-action=routeSeeds]");
  // No provider was typed, so the body has no "provider" key.
  EXPECT_EQ(last("routeSeeds"), json({{"seeds", {"example.org"}}, {"cc", "de"}}));

  // With a second way out in Germany, the page names the ids to choose from.
  EXPECT_EQ(query("document.querySelector('#provider-choices').hidden"), true)
      << "one way out: nothing to choose";
  // With two providers in Germany, the page lists both: an entry whose name equals its id appears
  // as the id, and another as "name (id)". The Dutch entry and the direct one are left out.
  json berlin = wayOut("de-ber", "de", false, "not checked");
  berlin["name"] = "Berlin";
  providers(waysOut({kDirect, wayOut("de-fra", "de", true), berlin, wayOut("nl-ams", "nl", true)}));
  EXPECT_EQ(query("document.querySelector('#provider-choices').textContent"),
            "In Germany: de-fra, Berlin (de-ber).");
  EXPECT_EQ(query("document.querySelector('#provider-choices').hidden"), false);
}

// --- The browser the application works with ------------------------------

// A 1x1 PNG, as the application inlines the browser's icon.
constexpr const char* kIcon =
    "data:image/"
    "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// extensionInstalled is null unless given: nothing known about the extension.
json described(const std::string& name, const std::string& family, const std::string& source,
               json installed = nullptr) {
  return {{"name", name},
          {"family", family},
          {"icon", kIcon},
          {"extensionInstalled", installed},
          {"extensionSource", source}};
}

class BrowserPageTest : public PageTest {
 public:
  // Hands a browser description to the page's window.vwBrowser.
  void browser(const json& b) { js("window.vwBrowser(" + b.dump() + ")"); }
  // Everything a person can read on the page, hidden parts included.
  std::string allText() { return query("document.body.textContent").get<std::string>(); }
  // innerText has only rendered text, unlike allText's textContent.
  std::string visibleText() { return query("document.body.innerText").get<std::string>(); }
  // The text of each item in the how-to list, in order. get<> throws if the query did not answer
  // with an array.
  std::vector<std::string> howto() {
    return query("Array.from(document.querySelectorAll('[data-role=howto] > li')).map(e => e.textContent)")
        .get<std::vector<std::string>>();
  }
  // A selector found nowhere counts as not shown.
  bool shown(const std::string& selector) {
    return query("(function(){const e = document.querySelector('" + selector +
                 "'); return !!e && e.getClientRects().length > 0;})()")
        .get<bool>();
  }
  // The element's textContent, hidden parts included.
  std::string text(const std::string& selector) {
    return query("document.querySelector('" + selector + "').textContent").get<std::string>();
  }
  // The text on the system clipboard, as another program would paste it.
  static std::string clipboard() {
    // gtk_clipboard_wait_for_text runs a nested main loop until the owner answers. A null answer,
    // with no text on the clipboard, reads as the empty string.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = text ? text : "";
    g_free(text);
    return out;
  }
};

// The case name, for test names and PrintTo.
struct NamingCase {
  const char* name;
  // The description passed to window.vwBrowser.
  json browser;
};
// Prints the case by name in test output.
void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }
class BrowserNamingTest : public BrowserPageTest, public ::testing::WithParamInterface<NamingCase> {};

// The hand-off is completed and the steps reopened, so both the end text and the step texts exist
// in the DOM. allText also searches hidden parts for the wording that must never appear.
TEST_P(BrowserNamingTest, ThePageNamesTheBrowserInUseWherever) {
  const std::string name = GetParam().browser["name"];
  browser(GetParam().browser);
  state(kReadyForSites);
  js("window.vwHandoffComplete()");
  click("#back-to-steps");
  const std::string all = allText();
  EXPECT_EQ(all.find("Safari"), std::string::npos) << all;
  EXPECT_EQ(all.find("your browser"), std::string::npos) << all;
  EXPECT_EQ(text(".step[data-step=browser] .title"), name);
  EXPECT_EQ(text("[data-action=openSafari]"), "Open " + name);
  EXPECT_EQ(text(".step[data-step=handoff] .title"), "Finish in " + name);
  EXPECT_EQ(text("[data-action=openControlCenter][data-force=false]"), "Open Veldway in " + name);
  EXPECT_NE(text("#finished").find("control center in " + name + "."), std::string::npos);
  EXPECT_NE(text(".step[data-step=extension] [data-role=text]").find(name), std::string::npos);
  // The icon is drawn, beside the browser step's title.
  EXPECT_TRUE(shown("[data-role=browser-icon]"));
  // kIcon is a 1x1 PNG, so a naturalWidth of 1 shows the image decoded.
  EXPECT_EQ(query("document.querySelector('[data-role=browser-icon]').naturalWidth"), 1);
  // The working label of its button names it too.
  state(kHelperOnly);
  click("[data-action=openSafari]");
  EXPECT_EQ(text("[data-action=openSafari]"), "Opening " + name + "…");
}

// Google Chrome shares the chromium family, so it takes the same install guide under its own name.
INSTANTIATE_TEST_SUITE_P(
    Browsers, BrowserNamingTest,
    ::testing::Values(NamingCase{"Chromium", described("Chromium", "chromium", "/b/ext")},
                      NamingCase{"GoogleChrome", described("Google Chrome", "chromium", "/b/ext")},
                      NamingCase{"Firefox", described("Firefox", "firefox", "/b/V.xpi")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrowserPageTest, OnlyAnInlineImageIsTakenAsTheIcon) {
  // Tried here: a file URL, a remote URL, an inline non-image, and an image data URL carrying a
  // quote and extra attribute text. None of them may be drawn or end up in src.
  for (const char* icon :
       {"file:///usr/share/icons/hicolor/48x48/apps/chromium.png", "https://example.org/icon.png",
        "data:text/html;base64,PGI+", "data:image/png;base64,AAA\" onerror=\"x"}) {
    json b = described("Chromium", "chromium", "/b/ext");
    b["icon"] = icon;
    browser(b);
    EXPECT_FALSE(shown("[data-role=browser-icon]")) << icon;
    EXPECT_EQ(query("document.querySelector('[data-role=browser-icon]').getAttribute('src')"), nullptr)
        << icon;
  }
}

TEST_F(BrowserPageTest, WithoutABrowserThePageSaysWhatToInstallAndTheRestStillWorks) {
  // A description with a null name means no browser was found.
  browser({{"name", nullptr}});
  state(kHelperOnly);
  EXPECT_EQ(stepStatus("browser"), "attention");
  EXPECT_EQ(stepText("browser"), "Not installed");
  EXPECT_TRUE(stepOpen("browser"));
  const std::string visible = visibleText();
  EXPECT_NE(visible.find("sudo apt install chromium"), std::string::npos) << visible;
  EXPECT_NE(visible.find("sudo apt install firefox-esr"), std::string::npos) << visible;
  EXPECT_FALSE(shown("[data-action=openSafari]")) << "there is nothing to open";
  EXPECT_FALSE(shown("[data-role=browser-icon]"));
  // The extension step waits for a browser, rather than raising an alarm of its own.
  EXPECT_EQ(stepText("extension"), "Waiting");
  // The sites can still be chosen and reach the application.
  click(".step[data-step=site] .step-head");
  addSite("example.org");
  EXPECT_EQ(last("seedsChanged"), json({{"seeds", {"example.org"}}}));
  // Installed meanwhile: the next description takes the alarm away.
  browser(described("Firefox", "firefox", "/b/V.xpi"));
  EXPECT_EQ(stepStatus("browser"), "current");
  EXPECT_TRUE(shown("[data-action=openSafari]"));
  EXPECT_FALSE(shown("[data-role=install-browser]"));
}

// The case name, for test names and PrintTo.
struct GuideCase {
  const char* name;
  // The description passed to window.vwBrowser; its extensionSource is the path the guide must
  // show.
  json browser;
  // Each phrase is searched from the end of the previous match, so order matters across items.
  std::vector<std::string> mustSay;  // in order, across the steps
  std::string openLabel;             // empty: the browser's page cannot be opened for the person
};
// Prints the case by name in test output.
void PrintTo(const GuideCase& c, std::ostream* os) { *os << c.name; }
class InstallGuideTest : public BrowserPageTest, public ::testing::WithParamInterface<GuideCase> {};

TEST_P(InstallGuideTest, StepsWithTheExactPathACopyButtonAndDoneWhenTheExtensionConnects) {
  const auto& c = GetParam();
  // The path the copy button must put on the clipboard, whole.
  const std::string source = c.browser["extensionSource"];
  browser(c.browser);
  state(kSafariOpen);
  ASSERT_EQ(stepStatus("extension"), "current");
  EXPECT_EQ(stepText("extension"), "Not installed");
  std::string steps;
  // Each item ends in a newline, so a phrase cannot match across two items joined without a break.
  for (const auto& s : howto()) steps += s + "\n";
  size_t at = 0;
  for (const auto& phrase : c.mustSay) {
    const size_t found = steps.find(phrase, at);
    ASSERT_NE(found, std::string::npos) << "\"" << phrase << "\" missing or out of order in:\n" << steps;
    at = found + phrase.size();
  }
  EXPECT_TRUE(shown("[data-role=howto]"));
  EXPECT_EQ(text("[data-role=copy-path-text]"), source) << "the whole path, not a shortened one";
  if (c.openLabel.empty()) {
    // The browser opens its extensions page only from its own address bar:
    // no button that cannot work, the address to copy instead.
    EXPECT_FALSE(shown("[data-action=openExtensionPrefs]"));
    EXPECT_EQ(text("[data-role=copy-address-text]"), "chrome://extensions");
    // "Copy the address" is expected as the copy button's label; focused() returns it when there
    // is no action or id.
    EXPECT_EQ(focused(), "Copy the address");
  } else {
    // The focus is on the step's own button, which opens the browser's page.
    EXPECT_EQ(focused(), "openExtensionPrefs");
    EXPECT_EQ(text("[data-action=openExtensionPrefs]"), c.openLabel);
    click("[data-action=openExtensionPrefs]");
    EXPECT_EQ(names().back(), "openExtensionPrefs");
  }

  // Copy puts the path on the clipboard, for the browser's file chooser.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "something else", -1);
  click("[data-role=copy-path]");
  // Each query inside the condition pumps the loop itself.
  EXPECT_TRUE(pumpUntil([&] { return text("[data-role=copy-path]") == "Copied"; }, 5s));
  EXPECT_EQ(clipboard(), source);
  // The "Copied" label is reset by a page timer, so virtual time has to move.
  advance(3s);
  EXPECT_EQ(text("[data-role=copy-path]"), "Copy");

  // Repeated pushes leave the steps (and the focus on Copy) alone.
  js("document.querySelector('[data-role=copy-path]').focus()");
  state(kSafariOpen);
  state(kSafariOpen);
  // "Copy the path" is expected as the path copy button's label.
  EXPECT_EQ(focused(), "Copy the path");

  // The extension connects: the next push finishes the step and moves on.
  json on = kSafariOpen;
  on["extensionEnabled"] = true;
  // The push with extensionEnabled true is what finishes the step.
  state(on);
  EXPECT_EQ(stepStatus("extension"), "done");
  EXPECT_FALSE(shown("[data-role=howto]"));
  EXPECT_EQ(stepText("extension"), "On");
}

// For the Chromium family the label is empty: no open button, the address to copy instead. Firefox
// has a button, and its guide also covers turning off signature checks and granting site
// permissions.
INSTANTIATE_TEST_SUITE_P(
    Browsers, InstallGuideTest,
    ::testing::Values(
        GuideCase{
            "Chromium",
            described("Chromium", "chromium",
                      "/home/p/Applications/Veldway.app/Contents/PlugIns/Veldway Extension.appex/Contents/"
                      "Resources/chromium-extension"),
            {"chrome://extensions", "Developer mode", "Load unpacked",
             "/home/p/Applications/Veldway.app/Contents/PlugIns/Veldway Extension.appex/Contents/Resources/"
             "chromium-extension"},
            ""},
        GuideCase{"GoogleChrome",
                  described("Google Chrome", "chromium", "/opt/V.app/chromium-extension"),
                  {"chrome://extensions", "Developer mode", "Load unpacked", "/opt/V.app/chromium-extension"},
                  ""},
        GuideCase{
            "FirefoxEsr",
            described("Firefox", "firefox", "/home/p/Veldway.app/R/Veldway.xpi"),
            {"about:config", "xpinstall.signatures.required", "false", "about:addons",
             "Install Add-on From File…", "/home/p/Veldway.app/R/Veldway.xpi", "Permissions", "all websites"},
            "Open the add-ons page"}),
    [](const auto& info) { return std::string(info.param.name); });

// Chromium opens its extensions page only from its address bar, and an
// extension that is off cannot open it: the address is offered to copy, as in
// the install steps. Firefox opens its add-ons page from the button.
TEST_F(BrowserPageTest, InstalledButSwitchedOffSaysSoAndHowToGetThere) {
  // The fourth argument marks the extension installed; with the browser running and
  // extensionEnabled false, the step must say it is off.
  browser(described("Chromium", "chromium", "/b/ext", true));
  state(kSafariOpen);
  EXPECT_EQ(stepText("extension"), "Off");
  EXPECT_NE(text(".step[data-step=extension] [data-role=text]").find("switched off"), std::string::npos);
  EXPECT_TRUE(shown("[data-role=howto]"));
  EXPECT_EQ(text("[data-role=copy-address-text]"), "chrome://extensions");
  EXPECT_TRUE(shown("[data-role=copy-address]"));
  EXPECT_FALSE(shown("[data-role=copy-path]")) << "nothing to install";
  EXPECT_FALSE(shown("[data-action=openExtensionPrefs]")) << "a button that cannot work";

  // The same on Firefox: its add-ons page can be opened from the button, so no how-to is shown.
  browser(described("Firefox", "firefox", "/b/Veldway.xpi", true));
  state(kSafariOpen);
  EXPECT_EQ(stepText("extension"), "Off");
  EXPECT_FALSE(shown("[data-role=howto]"));
  EXPECT_TRUE(shown("[data-action=openExtensionPrefs]"));
}

// With the browser closed nothing live proves the extension: what its
// profile records decides, so an extension that is on is not called off.
TEST_F(BrowserPageTest, WithTheBrowserClosedTheProfileSaysWhetherTheExtensionIsOn) {
  // The profile's record is given as extensionOn in the description.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on in the profile" : "off in the profile");
    json b = described("Chromium", "chromium", "/b/ext", true);
    b["extensionOn"] = on;
    browser(b);
    // kHelperOnly has safariRunning false, so nothing live proves or disproves the extension.
    state(kHelperOnly);  // the browser is closed
    EXPECT_EQ(stepText("extension"), on ? "On" : "Off");
    EXPECT_EQ(stepStatus("extension"), on ? "done" : "todo");
  }
}

// "You're all set" is no longer true once the extension is switched off.
TEST_F(BrowserPageTest, TheEndGoesAwayWhenTheExtensionIsSwitchedOff) {
  // The extension is installed, and the end is reached with it on.
  browser(described("Chromium", "chromium", "/b/ext", true));
  state(kReadyForSites);
  js("window.vwHandoffComplete()");
  ASSERT_EQ(query("document.querySelector('#finished').hidden"), false);
  // The extension is switched off after the end was shown.
  state(with(kReadyForSites, "extensionEnabled", false));
  EXPECT_EQ(query("document.querySelector('#finished').hidden"), true);
  EXPECT_EQ(query("document.querySelector('#steps').hidden"), false);
  // The extension step is expected to become the current step again.
  EXPECT_EQ(stepStatus("extension"), "current");
}

// --- Keyboard only ----------------------------------------------------------

class KeyboardTest : public PageTest {
 protected:
  // xdotool's --sync waits until X has focused the window. GTK's focus then goes to the web view,
  // so key events reach the page and not the window's other widgets.
  void SetUp() override {
    PageTest::SetUp();
    xid_ = std::to_string(xidOf(window_));
    runCommand("DISPLAY=" + GtkDisplayEnvironment::name() + " xdotool windowfocus --sync " + xid_ + " 2>&1");
    gtk_widget_grab_focus(GTK_WIDGET(view_->webView()));
  }
  // Real key presses through the X server, as a keyboard makes them.
  void key(const std::string& keys) {
    // Keys are sent 30 ms apart through the X server, then WebKit is given time to take them.
    runCommand("DISPLAY=" + GtkDisplayEnvironment::name() + " xdotool key --delay 30 " + keys + " 2>&1");
    settle();
  }
  void type(const std::string& text) {
    // The text is single-quoted for the shell, so it must not contain a quote.
    runCommand("DISPLAY=" + GtkDisplayEnvironment::name() + " xdotool type --delay 30 '" + text + "' 2>&1");
    settle();
  }
  // Lets WebKit take the events the X server has delivered.
  void settle() {
    // Pumps for a fixed 300 ms. The trailing query("1") makes sure the page has run everything
    // queued up to now before the test looks at it.
    const auto end = std::chrono::steady_clock::now() + 300ms;
    pumpUntil([&] { return std::chrono::steady_clock::now() > end; });
    query("1");
  }
  // The focused control shows a ring.
  bool ringShown() {
    // True when the focused element's computed outline-style is anything other than none.
    return query("getComputedStyle(document.activeElement).outlineStyle !== 'none'").get<bool>();
  }

  std::string xid_;
};

// One run by keyboard from an empty store to closing the wizard. Each push of a new state is
// expected to move the focus to the next step's control.
TEST_F(KeyboardTest, APersonFinishesTheWizardWithTheKeyboardAlone) {
  stored({{"seeds", nullptr}, {"intent", nullptr}});
  state(kHelperOnly);
  EXPECT_EQ(focused(), "openSafari");
  EXPECT_TRUE(ringShown());
  key("space");
  EXPECT_EQ(names().back(), "openSafari");

  state(kSafariOpen);
  EXPECT_EQ(focused(), "openExtensionPrefs") << "the focus follows the next step";
  EXPECT_FALSE(stepOpen("browser")) << "a finished step closes once the focus has left it";
  EXPECT_TRUE(ringShown());
  key("Return");
  EXPECT_EQ(names().back(), "openExtensionPrefs");

  state(kReadyForSites);
  EXPECT_EQ(focused(), "site-input");
  EXPECT_FALSE(stepOpen("extension"));
  type("example.org");
  key("Return");
  EXPECT_EQ(last("seedsChanged"), json({{"seeds", {"example.org"}}}));
  EXPECT_EQ(focused(), "site-input");

  // Add, the site's remove button, then the country.
  key("Tab");
  EXPECT_EQ(focused(), "site-add");
  key("Tab");
  EXPECT_EQ(focused(), "Remove example.org");
  key("Tab");
  EXPECT_EQ(focused(), "cc-select");
  EXPECT_TRUE(ringShown());
  // Typing a letter in a focused select picks the first option starting with it.
  type("g");  // Germany, by its first letter
  EXPECT_EQ(query("document.querySelector('#cc-select').value"), "de");
  // Choosing the country finishes the step but leaves it open: the optional
  // provider comes next.
  EXPECT_EQ(stepStatus("site"), "done");
  EXPECT_TRUE(stepOpen("site"));
  EXPECT_EQ(focused(), "cc-select");
  EXPECT_TRUE(
      query("(function(){const r = document.querySelector('.step[data-step=route]').getBoundingClientRect();"
            "return r.top >= 0 && r.bottom <= window.innerHeight;})()")
          .get<bool>())
      << "the next step is scrolled into sight";
  key("Tab");
  EXPECT_EQ(focused(), "provider-input");
  type("de-fra");
  key("Return");  // goes on to the next step
  EXPECT_EQ(focused(), "routeSeeds");
  EXPECT_TRUE(ringShown());
  key("Return");
  // The provider typed earlier is now part of the routeSeeds body.
  EXPECT_EQ(last("routeSeeds"), json({{"seeds", {"example.org"}}, {"cc", "de"}, {"provider", "de-fra"}}));

  state(kReadyForSites);
  // The push after routing is the one that sends setupComplete.
  EXPECT_EQ(count("setupComplete"), 1u);
  EXPECT_EQ(focused(), "openControlCenter:false");
  key("Return");
  EXPECT_EQ(last("openControlCenter"), json({{"force", false}}));
  key("Tab");
  EXPECT_EQ(focused(), "closeWizard");
  EXPECT_TRUE(ringShown());
  key("space");
  EXPECT_EQ(names().back(), "closeWizard");
}

// --- The window adapter on a real X server ----------------------------------

class WindowAdapterTest : public ::testing::Test {
 protected:
  // No page is loaded here: only the view's window handling is tested. Appearance callbacks are
  // recorded in order.
  void SetUp() override {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, "Veldway window test");
    view_ = std::make_unique<GtkWizardView>(window_);
    view_->setAppearanceHandlers([this] { events_.push_back("appear"); },
                                 [this] { events_.push_back("disappear"); });
  }
  void TearDown() override {
    view_.reset();
    gtk_widget_destroy(GTK_WIDGET(window_));
    pumpUntil([] { return !g_main_context_pending(nullptr); }, 2s);
  }
  // The toplevel's X window id, for X11Facts.
  unsigned long xid() { return xidOf(window_); }
  // Round trip through the X server, so what GTK sent has arrived.
  void flush() {
    // Two rounds: events dispatched in the first can make GTK send further requests, and the
    // second drain and XSync make sure those have reached the server too.
    for (int round = 0; round < 2; ++round) {
      pumpUntil([] { return !g_main_context_pending(nullptr); }, 2s);
      gdk_display_sync(gdk_display_get_default());
    }
  }
  // True once GTK reports the window mapped, within pumpUntil's 20 s.
  bool showAndWait() {
    gtk_widget_show_all(GTK_WIDGET(window_));
    return pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_)); });
  }

  GtkWindow* window_ = nullptr;
  std::unique_ptr<GtkWizardView> view_;
  std::vector<std::string> events_;
};

TEST_F(WindowAdapterTest, MinimumSizeAndFloatingReachTheXServer) {
  // X11Facts connects to the same Xvfb to read what the window manager side would see.
  X11Facts x(GtkDisplayEnvironment::name());
  ASSERT_TRUE(x.ok());
  view_->setMinSize(420, 520);
  // Both the minimum size and the floating level are set before the window is shown.
  view_->setLevel(kWindowLevelFloating);
  ASSERT_TRUE(showAndWait());
  flush();
  EXPECT_EQ(x.minSize(xid()), std::make_pair(420, 520));
  auto states = x.netWmState(xid());
  EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end())
      << "a window floated before it is shown asks to be kept above when mapped";
  // The requests gathered so far are taken and dropped, so the checks below see only those caused
  // by the level changes.
  x.takeStateRequests();

  // Once shown, level changes are requests to the window manager.
  view_->setLevel(kWindowLevelNormal);
  flush();
  // Each level change on a shown window is expected as a state request for _NET_WM_STATE_ABOVE: a
  // remove here, an add for floating below.
  auto requests = x.takeStateRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().window, xid());
  EXPECT_EQ(requests.back().state, "_NET_WM_STATE_ABOVE");
  EXPECT_FALSE(requests.back().add);
  EXPECT_EQ(view_->level(), kWindowLevelNormal);

  view_->setLevel(kWindowLevelFloating);
  flush();
  requests = x.takeStateRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().state, "_NET_WM_STATE_ABOVE");
  EXPECT_TRUE(requests.back().add);

  // A shown window takes a new minimum size too (the controller sets it each
  // time the window appears); GTK applies it with its next layout.
  view_->setMinSize(300, 400);
  // The X server is synced on each poll while waiting up to 3 s for the new hints.
  EXPECT_TRUE(pumpUntil(
      [&] {
        gdk_display_sync(gdk_display_get_default());
        return x.minSize(xid()) == std::make_pair(300, 400);
      },
      3s))
      << x.minSize(xid())->first;
}

TEST_F(WindowAdapterTest, ShowAndHideAreTheViewsAppearanceAndDisappearance) {
  // Showing the window must produce exactly one appear event.
  ASSERT_TRUE(showAndWait());
  EXPECT_EQ(events_, std::vector<std::string>{"appear"});
  EXPECT_TRUE(view_->isVisible());
  // orderOut hides the window; the test waits until it is unmapped before checking the events.
  view_->orderOut();
  ASSERT_TRUE(pumpUntil([&] { return !gtk_widget_get_mapped(GTK_WIDGET(window_)); }));
  EXPECT_EQ(events_, (std::vector<std::string>{"appear", "disappear"}));
  EXPECT_FALSE(view_->isVisible());
  // Showing the window again must record a second appear.
  view_->makeKeyAndOrderFront();
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_)); }));
  EXPECT_EQ(events_, (std::vector<std::string>{"appear", "disappear", "appear"}));
}

}  // namespace
}  // namespace vw::test

// InitGoogleTest runs first so it can consume GoogleTest's flags. The environment pointer is set
// before registration, since tests reach the display name through it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vw::test::GtkDisplayEnvironment::instance = new vw::test::GtkDisplayEnvironment;
  ::testing::AddGlobalTestEnvironment(vw::test::GtkDisplayEnvironment::instance);
  return RUN_ALL_TESTS();
}
