#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;

namespace vw::test {

// What a window manager would see of a client window, read straight from the
// X server (kept apart from the tests: Xlib's macros clash with GoogleTest).
// Needs no window manager: it reads the client's own properties and listens
// for the requests a client sends to one.
// The X window behind a realized GtkWindow (passed untyped, to keep GTK's
// and Xlib's headers out of the test).
unsigned long xidOf(void* gtkWindow);

class X11Facts {
 public:
  explicit X11Facts(const std::string& display);
  ~X11Facts();
  X11Facts(const X11Facts&) = delete;
  X11Facts& operator=(const X11Facts&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The minimum size in the window's WM_NORMAL_HINTS, when it sets one.
  std::optional<std::pair<int, int>> minSize(unsigned long window);
  // The atoms in the window's _NET_WM_STATE property (what it asked for at map).
  std::vector<std::string> netWmState(unsigned long window);

  // A _NET_WM_STATE change a client asked the window manager for.
  struct StateRequest {
    unsigned long window = 0;
    bool add = false;
    std::string state;  // e.g. "_NET_WM_STATE_ABOVE"
  };
  // Requests sent to the root window since the last call.
  std::vector<StateRequest> takeStateRequests();

 private:
  _XDisplay* display_ = nullptr;
};

}  // namespace vw::test
