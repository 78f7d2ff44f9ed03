// The updater's windows on a real X server, answered with real clicks
// (xdotool), over the real controller and a fake update service. Each window
// a person sees is kept as a screenshot in <build>/tests/e2e/updater/screens/.
#include "linux/gtk/update_windows.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "linux/runtime/glib_executor.h"
#include "linux/runtime/system_clock.h"
#include "linux/updater/update_controller.h"
#include "support/e2e.h"
#include "support/fake_bundle.h"
#include "support/fake_update_service.h"
#include "support/fakes.h"

// Last, and without its macros that clash with GoogleTest's names.
#include <gdk/gdkx.h>
#undef None
#undef Status
#undef Bool

namespace vw::test {
namespace {

using namespace std::chrono_literals;
using updater::UpdateController;

// One display and one GTK for the whole process: GTK initialises once.
class DisplayEnvironment : public ::testing::Environment {
 public:
  // Xvfb is started and DISPLAY is pointed at it before gtk_init_check, so GTK connects to that
  // server and not to any display the process inherited. NO_AT_BRIDGE=1 keeps GTK from starting
  // its accessibility bridge. A failed assertion here stops the set-up before GTK is initialised.
  void SetUp() override {
    display_ = std::make_unique<XvfbDisplay>();
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display for GTK";
  }
  void TearDown() override { display_.reset(); }
  // Used to pass the Xvfb display to xdotool and import, which run as separate commands. It
  // dereferences instance, which main sets before any test runs.
  static std::string name() { return instance->display_->name(); }
  static DisplayEnvironment* instance;

 private:
  std::unique_ptr<XvfbDisplay> display_;
};
// main sets this and registers it; GoogleTest then owns and deletes the environment.
DisplayEnvironment* DisplayEnvironment::instance = nullptr;

// The condition is tested before any pumping, so one that already holds returns true at once. Each
// round dispatches at most one main-context iteration without blocking. When nothing was ready, it
// sleeps 2 ms instead of spinning. It returns false only once `limit` (10 s by default) has passed
// with the condition still false.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// Lets GTK draw what changed before a screenshot or a click.
void settle() {
  // Runs for a fixed 300 ms, not until the context is empty. Redraws and late configure events
  // that arrive during that time are dispatched; idle rounds sleep 5 ms.
  const auto end = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
}

// Only mapped windows count, so a window that is hidden but not yet destroyed already reads as
// gone to `gone()`. If several mapped windows share the title, the last one in GTK's list wins.
// Only the list is freed, not the windows in it.
GtkWidget* windowTitled(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    // Untitled windows give a null title and are skipped.
    if (t && title == t && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
  }
  g_list_free(all);
  return found;
}

// Depth-first and root first: it returns the first widget `match` accepts. It descends only into
// GtkContainers. Each level's child list is freed before returning.
GtkWidget* findWidget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  if (match(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* c = children; c && !found; c = c->next) found = findWidget(GTK_WIDGET(c->data), match);
  g_list_free(children);
  return found;
}

// The match is on the exact label text. A button whose label is null never matches.
GtkWidget* buttonLabelled(GtkWidget* window, const std::string& label) {
  return findWidget(window, [&](GtkWidget* w) {
    const char* l = GTK_IS_BUTTON(w) ? gtk_button_get_label(GTK_BUTTON(w)) : nullptr;
    return l && label == l;
  });
}

// Whether some label in `window` shows exactly `text`.
bool showsText(GtkWidget* window, const std::string& text) {
  // gtk_label_get_text gives the label's text without markup, and it must equal `text` exactly.
  return findWidget(window, [&](GtkWidget* w) {
           return GTK_IS_LABEL(w) && text == gtk_label_get_text(GTK_LABEL(w));
         }) != nullptr;
}

// Each test gets fresh fakes, windows and a controller. The controller keeps references to
// `service_` and `*windows_`, so it must be destroyed before either of them.
class UpdateWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is created up front because import would not create it.
    screens_ = envOr("VW_BUILD_DIR", "build") + "/tests/e2e/updater/screens";
    std::filesystem::create_directories(screens_);
    // The bundle's feed URL is set before the controller is constructed.
    bundle_.setInfo("SUFeedURL", "https://updates.example/appcast.xml");
    const std::string icon = envOr("VW_SOURCE_DIR", ".") + "/resources/Veldway.svg";
    windows_ = std::make_unique<GtkUpdateWindows>(icon);
    // The services are passed as pointers to fixture members, which all outlive the controller
    // because TearDown resets it first.
    controller_ = std::make_unique<UpdateController>(
        UpdateController::Services{&executor_, &clock_, &defaults_, &bundle_, &log_}, service_, *windows_);
  }
  void TearDown() override {
    // The controller goes first because it holds a reference to the windows. settle() then lets
    // GTK process the destroyed windows, so no mapped window from this test is still listed when
    // the next test searches by title.
    controller_.reset();
    windows_.reset();
    settle();
  }

  // A person's click on the button, where it is on the screen.
  void click(const std::string& title, const std::string& label) {
    // The window must be mapped and settled before its button's allocation is read. Otherwise the
    // position could be that of an unfinished layout.
    ASSERT_TRUE(pumpUntil([&] { return windowTitled(title) != nullptr; })) << "no window " << title;
    settle();
    GtkWidget* button = buttonLabelled(windowTitled(title), label);
    ASSERT_NE(button, nullptr) << "no button " << label << " in " << title;
    GtkAllocation a;
    // gdk_window_get_origin gives root coordinates of the GdkWindow the button draws in. The
    // allocation is relative to that window, so the centre is origin plus allocation offset plus
    // half the size. For example, origin (100, 200) with allocation x 10, y 20, 80 by 30 gives a
    // click at (150, 235).
    gtk_widget_get_allocation(button, &a);
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(button), &x, &y);
    // A button without a window of its own is allocated in its parent's.
    x += a.x + a.width / 2;
    y += a.y + a.height / 2;
    // The click goes through the X server like a person's click. Its effect arrives
    // asynchronously, so callers pump until the expected change appears.
    runCommand("DISPLAY=" + DisplayEnvironment::name() + " xdotool mousemove " + std::to_string(x) + " " +
               std::to_string(y) + " click 1 2>&1");
  }
  // Keeps the window titled `title` as NAME.png.
  void screenshot(const std::string& title, const std::string& name) {
    // The capture waits for the titled window to be mapped and drawn, then asks ImageMagick's
    // import for that window by its X id.
    ASSERT_TRUE(pumpUntil([&] { return windowTitled(title) != nullptr; })) << "no window " << title;
    settle();
    // This is the X id of the toplevel's GdkWindow, which is what `import -window` expects.
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(windowTitled(title)));
    const std::string path = screens_ + "/" + name + ".png";
    runCommand("DISPLAY=" + DisplayEnvironment::name() + " import -window " + std::to_string(xid) + " '" +
               path + "' 2>&1");
    // EXPECT rather than ASSERT, so a missing picture is reported without ending the test.
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }
  // True once no mapped window with `title` remains, within pumpUntil's 10 s.
  bool gone(const std::string& title) {
    return pumpUntil([&] { return windowTitled(title) == nullptr; });
  }

  // The release notes mix allowed markup with a script, a remote image and an entity, so the offer
  // screenshot shows how the window renders them. The length matches the 2,000,000 total the
  // progress test reports.
  static updater::UpdateOffer offer() {
    updater::UpdateOffer o;
    o.title = "Veldway 1.1.0";
    o.version = "1.1.0";
    o.shortVersion = "1.1.0";
    o.releaseNotesHtml =
        "<h2>What's new</h2><p>Sites you chose now open <b>through their provider</b> from the first "
        "request.</p><ul><li>The helper restarts faster after a crash.</li><li>Clearer messages when a "
        "provider is down.</li></ul><script>document.title='ran'</script>"
        "<img src=\"https://tracker.example/pixel.gif\"><p>Thanks for using Veldway &amp; telling us!</p>";
    o.archiveUrl = "https://updates.example/Veldway-1.1.0-linux-x86_64.tar.xz";
    o.length = 2'000'000;
    return o;
  }
  // A manual check that finds `offer()`, with its window on screen.
  void offerOnScreen() {
    // The check is started first; finishCheck then completes the fake service's pending check with
    // the offer, and its result is asserted true.
    controller_->checkForUpdates();
    ASSERT_TRUE(service_.finishCheck(offer()));
    ASSERT_TRUE(pumpUntil([&] { return windowTitled(GtkUpdateWindows::kOfferTitle) != nullptr; }));
  }

  std::string screens_;
  GlibExecutor executor_;
  SystemClock clock_;
  InMemoryDefaults defaults_;
  FakeBundle bundle_{"/Applications/Veldway.app", "1.0.0"};
  RecordingLog log_;
  FakeUpdateService service_;
  std::unique_ptr<GtkUpdateWindows> windows_;
  std::unique_ptr<UpdateController> controller_;
};

TEST_F(UpdateWindowsTest, SecondLaunchQuestionAnsweredWithAClick) {
  // With this flag already stored, start() is expected to put up the question window.
  defaults_.set("SUHasLaunchedBefore", true);
  controller_->start();
  screenshot(GtkUpdateWindows::kQuestionTitle, "question");
  click(GtkUpdateWindows::kQuestionTitle, "Check Automatically");
  EXPECT_TRUE(gone(GtkUpdateWindows::kQuestionTitle));
  // The yes answer is expected to be stored in the defaults as JSON true.
  EXPECT_EQ(defaults_.object("SUEnableAutomaticChecks"), nlohmann::json(true));
  // The check starts through the executor, so the main loop is pumped until the fake reports it.
  EXPECT_TRUE(pumpUntil([&] { return service_.checking(); })) << "the first automatic check follows the yes";
}

TEST_F(UpdateWindowsTest, ManualCheckThatFindsNothingSaysUpToDate) {
  controller_->checkForUpdates();
  // The progress window is expected while the check is still pending; finishCheck(nullopt) then
  // ends it with nothing found.
  screenshot(GtkUpdateWindows::kProgressTitle, "checking");
  ASSERT_TRUE(service_.finishCheck(std::nullopt));
  EXPECT_TRUE(gone(GtkUpdateWindows::kProgressTitle));
  screenshot(GtkUpdateWindows::kUpToDateTitle, "up-to-date");
  // The version shown is the 1.0.0 that FakeBundle was built with.
  EXPECT_TRUE(showsText(windowTitled(GtkUpdateWindows::kUpToDateTitle),
                        "Veldway 1.0.0 is currently the newest version available."));
  click(GtkUpdateWindows::kUpToDateTitle, "OK");
  EXPECT_TRUE(gone(GtkUpdateWindows::kUpToDateTitle));
}

// This one test walks the offer to download progress, then install, then the failure window.
TEST_F(UpdateWindowsTest, InstallUpdateDownloadsWithProgressThenInstalls) {
  offerOnScreen();
  screenshot(GtkUpdateWindows::kOfferTitle, "offer");
  click(GtkUpdateWindows::kOfferTitle, "Install Update");
  ASSERT_TRUE(pumpUntil([&] { return service_.downloading(); }));
  EXPECT_TRUE(gone(GtkUpdateWindows::kOfferTitle));
  // 500,000 of 2,000,000 bytes is 25%. GLib formats sizes in SI units: 500,000 becomes 500.0 kB
  // and 2,000,000 becomes 2.0 MB.
  service_.reportProgress(500'000, 2'000'000);
  screenshot(GtkUpdateWindows::kProgressTitle, "progress");
  GtkWidget* progress = windowTitled(GtkUpdateWindows::kProgressTitle);
  // Sizes as GLib writes them, with a no-break space before the unit.
  EXPECT_TRUE(showsText(progress, "500.0\u00a0kB of 2.0\u00a0MB (25%)"));
  EXPECT_TRUE(showsText(progress, "Downloading Veldway 1.1.0\u2026"));

  // A finished download is expected to lead straight to install. The fake records that as its last
  // call, with the version and path.
  ASSERT_TRUE(service_.finishDownload(std::filesystem::path("/tmp/unpacked/Veldway.app")));
  EXPECT_EQ(service_.calls.back(), "install 1.1.0 /tmp/unpacked/Veldway.app");
  screenshot(GtkUpdateWindows::kProgressTitle, "installing");
  progress = windowTitled(GtkUpdateWindows::kProgressTitle);
  EXPECT_TRUE(showsText(progress, "Installing Veldway 1.1.0\u2026"));
  // The Cancel button is still present during the install but not sensitive.
  EXPECT_FALSE(gtk_widget_get_sensitive(buttonLabelled(progress, "Cancel")))
      << "an install cannot be stopped";

  // The failure message given to the fake is expected to appear verbatim in the failure window.
  ASSERT_TRUE(service_.failInstall("the Applications folder is read-only"));
  EXPECT_TRUE(gone(GtkUpdateWindows::kProgressTitle));
  screenshot(GtkUpdateWindows::kFailureTitle, "failure");
  EXPECT_TRUE(
      showsText(windowTitled(GtkUpdateWindows::kFailureTitle), "the Applications folder is read-only"));
}

// The progress report gives the progress window something to show before Cancel is clicked on
// screen.
TEST_F(UpdateWindowsTest, CancelStopsTheDownload) {
  offerOnScreen();
  click(GtkUpdateWindows::kOfferTitle, "Install Update");
  ASSERT_TRUE(pumpUntil([&] { return service_.downloading(); }));
  service_.reportProgress(100'000, 2'000'000);
  click(GtkUpdateWindows::kProgressTitle, "Cancel");
  // The fake records the cancel asynchronously after the click, so the test polls for it.
  EXPECT_TRUE(pumpUntil([&] { return !service_.calls.empty() && service_.calls.back() == "cancel"; }));
  EXPECT_TRUE(gone(GtkUpdateWindows::kProgressTitle));
}

// The offer's other two answers.
struct AnswerCase {
  // The name is used for the instantiated test name.
  const char* name;
  const char* button;
  // The expected SUSkippedVersion: nullopt when nothing must be stored.
  std::optional<std::string> skipped;
};

class OfferAnswerTest : public UpdateWindowsTest, public ::testing::WithParamInterface<AnswerCase> {};

// Both answers must close the offer. The only call the service sees is the check, so no download
// is started.
TEST_P(OfferAnswerTest, ClosesTheOfferAndDownloadsNothing) {
  offerOnScreen();
  click(GtkUpdateWindows::kOfferTitle, GetParam().button);
  EXPECT_TRUE(gone(GtkUpdateWindows::kOfferTitle));
  EXPECT_EQ(defaults_.string("SUSkippedVersion"), GetParam().skipped);
  EXPECT_EQ(service_.calls, std::vector<std::string>{"check"});
}

// The lambda names each instance after the case's `name`, so results read
// Answers/OfferAnswerTest.RemindMeLater/... rather than a number.
INSTANTIATE_TEST_SUITE_P(Answers, OfferAnswerTest,
                         ::testing::Values(AnswerCase{"RemindMeLater", "Remind Me Later", std::nullopt},
                                           AnswerCase{"SkipThisVersion", "Skip This Version", "1.1.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw::test

// InitGoogleTest runs first so it can consume GoogleTest's flags. The instance pointer is set
// before registration, so name() can be used inside the tests.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vw::test::DisplayEnvironment::instance = new vw::test::DisplayEnvironment;
  ::testing::AddGlobalTestEnvironment(vw::test::DisplayEnvironment::instance);
  return RUN_ALL_TESTS();
}
