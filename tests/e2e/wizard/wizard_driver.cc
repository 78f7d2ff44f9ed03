#include "e2e/wizard/wizard_driver.h"

#include <fcntl.h>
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
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::optional<nlohmann::json> lastLoggedJson(const std::string& log, const std::string& marker) {
  const auto at = log.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto end = log.find('\n', at);
  auto j = nlohmann::json::parse(log.substr(at + marker.size(), end - at - marker.size()), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<nlohmann::json> helperStatus() {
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
        const bool same = fs::exists(previous) && runCommand("compare -metric AE '" + path + "' '" +
                                                             previous + "' null: 2>&1") == "0";
        fs::copy_file(path, previous, fs::copy_options::overwrite_existing);
        if (colours >= minColours && same) return true;
        std::this_thread::sleep_for(700ms);
        return false;
      },
      timeout);
  // Only the settled picture goes to the shared folder, which another run of
  // the test may be writing.
  std::error_code ec;
  fs::copy_file(path, keptPath, fs::copy_options::overwrite_existing, ec);
  fs::remove(previous, ec);
  return settled;
}

DisplayHold::DisplayHold(const std::string& name) {
  waitUntil([&] { return (display_ = XOpenDisplay(name.c_str())) != nullptr; }, 10s);
}

DisplayHold::~DisplayHold() {
  if (display_) XCloseDisplay(static_cast<_XDisplay*>(display_));
}

}  // namespace vw::test
