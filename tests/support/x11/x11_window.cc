#include "support/x11/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace vw::test {
namespace {

// Toolkits name helper windows after the application too (GDK's unmapped
// leader window), so a mapped match wins over an unmapped one.
void search(Display* dpy, Window w, const std::string& title, std::optional<WindowInfo>& best) {
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    if (match) {
      XWindowAttributes attrs;
      WindowInfo info;
      info.id = w;
      if (XGetWindowAttributes(dpy, w, &attrs)) {
        info.mapped = attrs.map_state == IsViewable;
        info.width = attrs.width;
        info.height = attrs.height;
      }
      if (!best || (info.mapped && !best->mapped)) best = info;
    }
  }
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) search(dpy, children[i], title, best);
  if (children) XFree(children);
}

// Windows come and go while a starting application is walked (GTK makes and
// drops helper windows); Xlib's default handler would end the test process on
// the resulting BadWindow. A failed request leaves its out-values empty, which
// the walk treats as "no such window".
int ignoreXError(Display*, XErrorEvent*) { return 0; }

class QuietXErrors {
 public:
  QuietXErrors() : previous_(XSetErrorHandler(&ignoreXError)) {}
  ~QuietXErrors() { XSetErrorHandler(previous_); }
  QuietXErrors(const QuietXErrors&) = delete;
  QuietXErrors& operator=(const QuietXErrors&) = delete;

 private:
  XErrorHandler previous_;
};

}  // namespace

std::optional<WindowInfo> findWindowByTitle(const std::string& display, const std::string& title) {
  QuietXErrors quiet;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return std::nullopt;
  std::optional<WindowInfo> found;
  search(dpy, DefaultRootWindow(dpy), title, found);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return found;
}

bool closeWindow(const std::string& display, unsigned long window) {
  QuietXErrors quiet;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  bool ok = XSendEvent(dpy, window, False, NoEventMask, &ev) != 0;
  XSync(dpy, False);  // errors arrive while the quiet handler is in place
  XCloseDisplay(dpy);
  return ok;
}

}  // namespace vw::test
