/*
 * Drives the wizard's page from end-to-end tests. Script lines reach the page through the host's
 * fifo, and the page's answers come back by finding the last marked JSON in the application's log.
 * SetUp checks Xvfb, holds one display connection, resolves paths from the environment and creates
 * the fifo. startWindow must run before pageState or waitForPage can find anything.
 * settledScreenshot polls screenshots until two in a row match and are colourful enough.
 */
#include "e2e/wizard/wizard_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

// Xlib's own header defines macros (None, Bool, ...) that clash with
// GoogleTest in the tests that include ours; the two calls needed are
// declared by hand.
struct _XDisplay;
extern "C" _XDisplay* XOpenDisplay(const char* name);
extern "C" int XCloseDisplay(_XDisplay* display);

namespace vw::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool evaluateInPage(const std::string& fifo, const std::string& line) {
  // With O_NONBLOCK, open fails at once when nothing has the fifo open for reading, so the test
  // gets false instead of hanging.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  // A short write counts as failure, since the host evaluates whole lines only.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::optional<nlohmann::json> lastLoggedJson(const std::string& log, const std::string& marker) {
  // rfind picks the latest report, so older states under the same marker are ignored.
  const auto at = log.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  // Without a trailing newline, end is npos and the length below wraps around, so substr takes the
  // rest of the log.
  const auto end = log.find('\n', at);
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  auto j = nlohmann::json::parse(log.substr(at + marker.size(), end - at - marker.size()), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<nlohmann::json> helperStatus() {
  // When no helper answers, curl prints nothing, and the empty text parses as discarded.
  auto j = nlohmann::json::parse(runCommand("curl -s -m 2 http://127.0.0.1:8770/status"), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

bool settledScreenshot(const XvfbDisplay& display, const std::string& workDir, const std::string& keptPath,
                       int minColours, std::chrono::milliseconds timeout) {
  const std::string path = workDir + "/current.png";
  const std::string previous = workDir + "/previous.png";
  std::this_thread::sleep_for(1500ms);
  const bool settled = waitUntil(
      [&] {
        if (!display.screenshot(path)) return false;
        const int colours = std::atoi(runCommand("identify -format %k '" + path + "' 2>/dev/null").c_str());
        // A difference count of "0" means identical pixels. On the first round previous.png is
        // missing, so at least two shots are always taken.
        const bool same = fs::exists(previous) && runCommand("compare -metric AE '" + path + "' '" +
                                                             previous + "' null: 2>&1") == "0";
        // Copied after comparing, so the next round compares against this shot.
        fs::copy_file(path, previous, fs::copy_options::overwrite_existing);
        // For example, with minColours 51, a 40-colour frame keeps polling even if it is
        // unchanged.
        if (colours >= minColours && same) return true;
        std::this_thread::sleep_for(700ms);
        return false;
      },
      timeout);
  // Only the settled picture goes to the shared folder, which another run of
  // the test may be writing.
  std::error_code ec;
  // The error_code overloads keep a failed copy from throwing. The last shot is kept even when it
  // never settled.
  fs::copy_file(path, keptPath, fs::copy_options::overwrite_existing, ec);
  fs::remove(previous, ec);
  return settled;
}

void WizardWindowTest::SetUp() {
  ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
  hold_ = std::make_unique<DisplayHold>(display_.name());
  ASSERT_TRUE(hold_->ok());
  home_ = envOr("HOME", "/tmp");
  bundle_ = fs::absolute(envOr("VW_BUNDLE_DIR", "build/Veldway.app")).string();
  const std::string build = envOr("VW_BUILD_DIR", "build");
  host_ = build + "/tests/e2e/wizard/vw-wizard-host";
  screens_ = build + "/tests/e2e/wizard/screens";
  fs::create_directories(screens_);
  ASSERT_TRUE(fs::exists(host_)) << host_;
  ASSERT_TRUE(fs::exists(bundle_ + "/Contents/Resources/Main.html"));
  fifo_ = home_ + "/wizard.fifo";
  // mkfifo fails if the fifo already exists in this home.
  ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
}

void WizardWindowTest::TearDown() {
  app_.stop();
  // The app stops before the display hold is released, so the X server does not reset under a
  // running client.
  hold_.reset();
}

void WizardWindowTest::startWindow(const std::vector<std::string>& argv,
                                   std::map<std::string, std::string> env) {
  env["DISPLAY"] = display_.name();
  env["NO_AT_BRIDGE"] = "1";
  app_ = ChildGuard::start(argv, env, home_ + "/app.log");
  ASSERT_TRUE(waitUntil(
      [&] {
        window_ = findWindowByTitle(display_.name(), "Veldway");
        return window_ && window_->mapped;
      },
      30s))
      << appLog();
}

std::string WizardWindowTest::appLog() const { return readFile(home_ + "/app.log"); }

std::optional<nlohmann::json> WizardWindowTest::pageState() const {
  return lastLoggedJson(appLog(), "Veldway wizard: state ");
}

bool WizardWindowTest::waitForPage(const std::function<bool(const nlohmann::json&)>& condition,
                                   std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        auto s = pageState();
        return s && condition(*s);
      },
      timeout);
}

DisplayHold::DisplayHold(const std::string& name) {
  // Retries for up to 10s. Failure leaves display_ null, which ok() reports.
  waitUntil([&] { return (display_ = XOpenDisplay(name.c_str())) != nullptr; }, 10s);
}

DisplayHold::~DisplayHold() {
  if (display_) XCloseDisplay(static_cast<_XDisplay*>(display_));
}

}  // namespace vw::test
