#pragma once

#include <optional>
#include <string>

namespace vw::test {

// Facts about top-level windows on an X display, and a polite close, for
// end-to-end tests of the real application window (no window manager needed).
struct WindowInfo {
  unsigned long id = 0;
  bool mapped = false;
  int width = 0;
  int height = 0;
};

std::optional<WindowInfo> findWindowByTitle(const std::string& display, const std::string& title);
// Sends WM_DELETE_WINDOW, as a window manager's close button does.
bool closeWindow(const std::string& display, unsigned long window);

}  // namespace vw::test
