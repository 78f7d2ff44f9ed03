/*
 * Finds the top-level windows of one local process on the X display and sends each visible one
 * that supports WM_DELETE_WINDOW a close request. closeWindowsOfProcess opens its own display
 * connection and installs an error handler that swallows errors. It then walks the root's
 * children, and the children of any that is not the process's, before filtering by map state and
 * protocols and sending. Each helper reads one window property and frees what Xlib allocated.
 */
#include "linux/desktop/x11_window_closer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace vw {
namespace {

// A window that went away between listing and asking is no error of ours.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// Reads one 32-bit CARDINAL; Xlib returns format-32 property data as an array of long, which is
// why the value is read as unsigned long.
bool hasPid(Display* display, Window window, Atom pidAtom, int pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool match = false;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 32 && count == 1) {
    match = static_cast<int>(*reinterpret_cast<unsigned long*>(data)) == pid;
  }
  if (data) XFree(data);
  return match;
}

std::string thisMachine() {
  char name[256] = {};
  // The last byte is left untouched so the buffer stays terminated even when the name is
  // truncated; on failure the empty result makes onMachine reject every window.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// _NET_WM_PID counts only together with the client's machine.
bool onMachine(Display* display, Window window, const std::string& machine) {
  XTextProperty text{};
  // A window without WM_CLIENT_MACHINE is never counted, even when its pid matches.
  if (!XGetWMClientMachine(display, window, &text)) return false;
  // nitems gives the length because the property text need not be terminated.
  const bool match = text.value && text.format == 8 && !machine.empty() &&
                     std::string(reinterpret_cast<const char*>(text.value), text.nitems) == machine;
  if (text.value) XFree(text.value);
  return match;
}

bool takesDelete(Display* display, Window window, Atom deleteAtom) {
  Atom* protocols = nullptr;
  int count = 0;
  bool takes = false;
  if (XGetWMProtocols(display, window, &protocols, &count)) {
    for (int i = 0; i < count; ++i) takes = takes || protocols[i] == deleteAtom;
    XFree(protocols);
  }
  return takes;
}

bool viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  // A window that is unmapped, or mapped under an unmapped ancestor, is not IsViewable and gets no
  // message.
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

std::vector<Window> childrenOf(Display* display, Window window) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(display, window, &root, &parent, &children, &count)) {
    // The list is copied so the array Xlib allocated can be freed at once; a failed query yields
    // an empty list.
    out.assign(children, children + count);
    if (children) XFree(children);
  }
  return out;
}

}  // namespace

int closeWindowsOfProcess(int pid) {
  // The error handler is process-wide; one closer at a time.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  Display* display = XOpenDisplay(nullptr);
  // With no display, for example when $DISPLAY is unset, nothing can be asked and the result is 0.
  if (!display) return 0;
  // The previous handler is put back before returning, so the rest of the process keeps its own
  // error handling.
  auto previous = XSetErrorHandler(ignoreErrors);
  // With False the server creates an atom it does not know yet, so each atom is a valid value to
  // compare and send.
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom deleteAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);

  // Client windows are children of the root, or grandchildren when a window
  // manager put a frame around them.
  const std::string machine = thisMachine();
  auto ofProcess = [&](Window window) {
    return hasPid(display, window, pidAtom, pid) && onMachine(display, window, machine);
  };
  std::vector<Window> clients;
  for (Window top : childrenOf(display, DefaultRootWindow(display))) {
    if (ofProcess(top)) {
      clients.push_back(top);
      // A frame's children are searched only when the frame itself is not a client of the process,
      // so no window is added twice.
      continue;
    }
    for (Window inner : childrenOf(display, top))
      if (ofProcess(inner)) clients.push_back(inner);
  }
  int asked = 0;
  for (Window window : clients) {
    // A window that does not list WM_DELETE_WINDOW is skipped, not destroyed; the count covers
    // only messages actually sent.
    if (!viewable(display, window) || !takesDelete(display, window, deleteAtom)) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(deleteAtom);
    event.xclient.data.l[1] = CurrentTime;
    // With NoEventMask the event goes to the client that created the window.
    XSendEvent(display, window, False, NoEventMask, &event);
    ++asked;
  }
  // XSync flushes the queued messages and waits for the server, so errors from windows that
  // vanished arrive while ignoreErrors is still installed.
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return asked;
}

}  // namespace vw
