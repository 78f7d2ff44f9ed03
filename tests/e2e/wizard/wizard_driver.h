#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/x11/x11_window.h"

namespace vw::test {

// Driving the wizard's window from an end-to-end test: the test host
// evaluates each line written to its command fifo in the page, and the page
// writes what it received and sent to the console, which the web view puts
// on standard output (the application's log).

// Evaluates one line of script in the page; false when the fifo is not open.
bool evaluateInPage(const std::string& fifo, const std::string& line);

// The JSON after the last occurrence of `marker` in `log`, up to the line's
// end; nothing when absent or not JSON.
std::optional<nlohmann::json> lastLoggedJson(const std::string& log, const std::string& marker);

// The status record of the helper on the first control port, as a client on
// this machine reads it; nothing when no helper answers there.
std::optional<nlohmann::json> helperStatus();

// Saves a screenshot of `display` to `keptPath` once the screen stops
// changing (WebKit and a browser paint in processes of their own and can
// show early frames for a few seconds). Pictures are compared in `workDir`,
// a folder of the test's own. `minColours`: a picture with fewer counts as
// not painted yet. False when the screen did not settle within `timeout`.
bool settledScreenshot(const XvfbDisplay& display, const std::string& workDir, const std::string& keptPath,
                       int minColours, std::chrono::milliseconds timeout);

// One connection to an X display, held for a test's whole run: an X server
// resets when its last client leaves and refuses connections while it does,
// which would fall between the test's own look-ups and a window's start.
class DisplayHold {
 public:
  // Connects, retrying for a while; ok() says whether it did.
  explicit DisplayHold(const std::string& name);
  ~DisplayHold();
  DisplayHold(const DisplayHold&) = delete;
  DisplayHold& operator=(const DisplayHold&) = delete;
  bool ok() const { return display_ != nullptr; }

 private:
  void* display_ = nullptr;
};

// Where every wizard end-to-end test starts: an X display held open, the
// built bundle, the test host, the folder screenshots are kept in, and the
// page's command fifo. A test's own TearDown ends with this one's.
class WizardWindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts `argv` on the display, its output going to app.log, and waits
  // for the window titled Veldway to be mapped.
  void startWindow(const std::vector<std::string>& argv, std::map<std::string, std::string> env = {});
  std::string appLog() const;
  // The helper's status record, asked the way a client on this machine asks.
  std::optional<nlohmann::json> status() const { return helperStatus(); }
  // The last state the page reported having received.
  std::optional<nlohmann::json> pageState() const;
  bool waitForPage(const std::function<bool(const nlohmann::json&)>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Evaluates one line of script in the page.
  void js(const std::string& line) { ASSERT_TRUE(evaluateInPage(fifo_, line)); }
  void click(const std::string& selector) { js("document.querySelector('" + selector + "').click()"); }

  XvfbDisplay display_;
  std::unique_ptr<DisplayHold> hold_;
  std::string home_, bundle_, host_, screens_, fifo_;
  ChildGuard app_;
  std::optional<WindowInfo> window_;
};

}  // namespace vw::test
