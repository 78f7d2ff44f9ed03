/*
 * Carries out the application's activate, quit and alert requests with GTK 3 calls, tied to the
 * main window given at construction.
 */
#include "linux/gtk/gtk_application.h"

namespace vw {

void GtkApplicationShell::activateIgnoringOtherApps() {
  // A hidden window is not shown again; it is presented only when already visible.
  if (mainWindow_ && gtk_widget_get_visible(GTK_WIDGET(mainWindow_))) gtk_window_present(mainWindow_);
}

void GtkApplicationShell::terminate() {
  // Set first, so terminateRequested() reads true even when no main loop was running to quit.
  terminateRequested_ = true;
  // gtk_main_quit is meant to be called only inside gtk_main, hence the level check.
  if (gtk_main_level() > 0) {
    gtk_main_quit();
  }
}

void GtkApplicationShell::showWarningAlert(const std::string& message, const std::string& informativeText,
                                           const std::string& button) {
  // A hidden parent would hide the dialog's relation; parent it only when
  // the window is on screen.
  GtkWindow* parent = mainWindow_ && gtk_widget_get_visible(GTK_WIDGET(mainWindow_)) ? mainWindow_ : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                             "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informativeText.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), "Veldway");
  // gtk_dialog_run blocks in a nested main loop until the button is pressed or the dialog is
  // closed; the response is not used.
  gtk_dialog_run(GTK_DIALOG(dialog));
  // gtk_dialog_run does not destroy the dialog, so it is destroyed here.
  gtk_widget_destroy(dialog);
}

}  // namespace vw
