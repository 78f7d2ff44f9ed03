#pragma once

#include <gtk/gtk.h>

#include "platform/ui.h"

namespace vw {

// The application object on GTK 3: the process lives as long as gtk_main()
// runs; terminate() ends it; alerts are modal GtkMessageDialogs over the main
// window.
class GtkApplicationShell : public Application {
 public:
  explicit GtkApplicationShell(GtkWindow* mainWindow) : mainWindow_(mainWindow) {}

  // Application:
  void activateIgnoringOtherApps() override;
  void terminate() override;
  void showWarningAlert(const std::string& message, const std::string& informativeText,
                        const std::string& button) override;

  bool terminateRequested() const { return terminateRequested_; }

 private:
  GtkWindow* mainWindow_;
  bool terminateRequested_ = false;
};

}  // namespace vw
