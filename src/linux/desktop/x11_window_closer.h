#pragma once

namespace vw {

// Asks every visible top-level window of process `pid` on the X display
// ($DISPLAY) to close, the way a window manager's close button does
// (WM_DELETE_WINDOW). A window is the process's when its _NET_WM_PID is `pid`
// and its WM_CLIENT_MACHINE is this machine: a process id says nothing about
// a client on another host that shares the display. Returns how many windows
// were asked; 0 when there is no display or the process shows no window there
// (Wayland-only, headless).
int closeWindowsOfProcess(int pid);

}  // namespace vw
