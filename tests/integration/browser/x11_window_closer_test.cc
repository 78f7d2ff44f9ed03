// The polite quit on a real X server: which windows count as the process's.
#include "linux/desktop/x11_window_closer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/e2e.h"

// Xlib last: its macros (None, Bool, Status) break GoogleTest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vw {
namespace {

// A mapped top-level window that takes WM_DELETE_WINDOW and names `pid` and
// `machine` as its client, as a browser's window does.
Window makeWindow(Display* display, long pid, const std::string& machine) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  XChangeProperty(display, window, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  if (!machine.empty()) {
    XTextProperty text{};
    text.value = reinterpret_cast<unsigned char*>(const_cast<char*>(machine.c_str()));
    text.encoding = XA_STRING;
    text.format = 8;
    text.nitems = machine.size();
    XSetWMClientMachine(display, window, &text);
  }
  Atom deleteAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &deleteAtom, 1);
  XMapWindow(display, window);
  XSync(display, False);
  return window;
}

TEST(X11WindowCloserTest, OnlyWindowsOfThisMachinesProcessAreAsked) {
  test::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ok());
  const char* previous = ::getenv("DISPLAY");
  const std::string saved = previous ? previous : "";
  ::setenv("DISPLAY", xvfb.name().c_str(), 1);
  Display* display = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(display, nullptr);

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const long pid = ::getpid();
  // Another host's client on the same display, whose process id happens to
  // be ours, and a client that names no machine.
  makeWindow(display, pid, std::string(host) + "-elsewhere");
  makeWindow(display, pid, "");
  EXPECT_EQ(closeWindowsOfProcess(static_cast<int>(pid)), 0);

  makeWindow(display, pid, host);
  EXPECT_EQ(closeWindowsOfProcess(static_cast<int>(pid)), 1);

  XCloseDisplay(display);
  if (previous) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace vw
