#pragma once

#include <gtk/gtk.h>

#include <string>

#include "linux/servicemanagement/linux_service_management.h"
#include "platform/executor.h"

namespace vw {

// Login Items on this desktop: a small window listing the login items this
// user's applications registered, each with its state and a switch. Turning
// a switch on approves the item (a registration that waited for approval is
// loaded and runs); turning it off disables it, and it waits for approval
// again. It is what opening Login Items shows.
//
// Main thread only. The approvals run on the service management's worker
// (they talk to the service manager and may wait for it); the window is
// updated on the main queue when they are done, and also follows changes
// made elsewhere while it is on screen.
class LoginItemsWindow {
 public:
  LoginItemsWindow(LinuxServiceManagement& serviceManagement, Executor& executor);
  ~LoginItemsWindow();
  LoginItemsWindow(const LoginItemsWindow&) = delete;
  LoginItemsWindow& operator=(const LoginItemsWindow&) = delete;

  // Shows the window (made on first use) in front, with the current states.
  void present();

  static constexpr const char* kTitle = "Login Items";

 private:
  void refresh();
  void rebuild();
  void setEnabled(const std::string& plistName, bool on);
  static void onSwitchActive(GtkSwitch* sw, GParamSpec*, gpointer self);
  static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer self);
  static gboolean onTick(gpointer self);

  LinuxServiceManagement& serviceManagement_;
  Executor& executor_;
  GtkWidget* window_ = nullptr;
  GtkWidget* list_ = nullptr;
  GtkWidget* message_ = nullptr;
  guint tick_ = 0;
  std::string shown_;  // what the rows show, to rebuild only on a change
  std::string lastError_;
  bool updating_ = false;
};

}  // namespace vw
