#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/e2e.h"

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

}  // namespace vw::test
