/*
 * Reads, over its own Xlib connection, what a window manager would learn of a client window: its
 * minimum-size hint, its _NET_WM_STATE atoms, and the _NET_WM_STATE client messages it sends to
 * the root. The constructor selects SubstructureNotify on the root so those messages queue on this
 * connection, and takeStateRequests drains that queue. xidOf maps a realized GTK window to the id
 * the other methods take. The other methods use display_ unchecked, so ok() must hold before any
 * of them is called.
 */
#include "x11_facts.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace vw::test {

unsigned long xidOf(void* gtkWindow) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(gtkWindow));
  // An unrealized widget has no GdkWindow, so the result is 0.
  return window ? GDK_WINDOW_XID(window) : 0;
}

X11Facts::X11Facts(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  // Client messages sent to the root window reach every client that listens
  // for structure changes of its children there.
  if (display_) {
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    // Syncing makes the selection take effect on the server before the constructor returns, so no
    // message sent afterwards is missed.
    XSync(display_, False);
  }
}

X11Facts::~X11Facts() {
  if (display_) XCloseDisplay(display_);
}

std::optional<std::pair<int, int>> X11Facts::minSize(unsigned long window) {
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(display_, window, &hints, &supplied)) return std::nullopt;
  // Hints that are present but carry no PMinSize flag also give nullopt.
  if (!(hints.flags & PMinSize)) return std::nullopt;
  return std::make_pair(hints.min_width, hints.min_height);
}

std::vector<std::string> X11Facts::netWmState(unsigned long window) {
  std::vector<std::string> out;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display_, "_NET_WM_STATE", False);
  // Reads at most 64 atoms and leaves the property in place.
  if (XGetWindowProperty(display_, window, property, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                         &data) != Success)
    return out;
  if (data && format == 32) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(display_, atoms[i]);
      if (name) out.emplace_back(name);
      XFree(name);
    }
  }
  if (data) XFree(data);
  return out;
}

std::vector<X11Facts::StateRequest> X11Facts::takeStateRequests() {
  std::vector<StateRequest> out;
  const Atom netWmState = XInternAtom(display_, "_NET_WM_STATE", False);
  // Flushes and pulls in everything the server already holds, so messages sent before this call
  // are in the queue when it is drained.
  XSync(display_, False);
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type != ClientMessage || event.xclient.message_type != netWmState) continue;
    // data.l[0]: 0 remove, 1 add, 2 toggle; data.l[1] and [2]: the states.
    for (int i = 1; i <= 2; ++i) {
      const Atom atom = static_cast<Atom>(event.xclient.data.l[i]);
      // A request that changes one state leaves the second slot 0.
      if (atom == 0) continue;
      char* name = XGetAtomName(display_, atom);
      // Only 1 counts as add; a toggle (2) is reported like a remove.
      out.push_back({event.xclient.window, event.xclient.data.l[0] == 1, name ? name : ""});
      XFree(name);
    }
  }
  return out;
}

}  // namespace vw::test
