#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "linux/updater/update_prompts.h"

namespace vw {

// The updater's windows on GTK 3: the automatic-checks question, the offer
// with its release notes, the progress of a download and install, and the
// "up to date" and failure messages. Each is a small top-level window of its
// own, made when it is shown and destroyed when it closes. Release notes are
// shown as text (see updater::releaseNotesMarkup): no web view, so nothing
// in a feed can run a script or load anything.
//
// Main thread only.
class GtkUpdateWindows final : public updater::UpdatePrompts {
 public:
  // `iconPath`: the application's icon, shown in each window when it loads.
  explicit GtkUpdateWindows(std::string iconPath = {});
  ~GtkUpdateWindows() override;
  GtkUpdateWindows(const GtkUpdateWindows&) = delete;
  GtkUpdateWindows& operator=(const GtkUpdateWindows&) = delete;

  // UpdatePrompts:
  void askAutomaticChecks(std::function<void(std::optional<bool>)> answered) override;
  void showChecking(std::function<void()> cancel) override;
  void showOffer(const updater::UpdateOffer& offer, const std::string& runningVersion,
                 std::function<void(OfferChoice)> chosen) override;
  void showDownloadStarted(const updater::UpdateOffer& offer, std::function<void()> cancel) override;
  void showDownloadProgress(const updater::UpdateProgress& progress) override;
  void showInstalling(const updater::UpdateOffer& offer) override;
  void closeProgress() override;
  void showUpToDate(const std::string& runningVersion) override;
  void showFailure(const std::string& message, const std::string& detail) override;

  // "12.5 MB of 50.0 MB (25%)".
  static std::string progressText(const updater::UpdateProgress& progress);

  static constexpr const char* kQuestionTitle = "Check for Updates Automatically?";
  static constexpr const char* kOfferTitle = "Software Update";
  static constexpr const char* kProgressTitle = "Updating Veldway";
  static constexpr const char* kUpToDateTitle = "You're up to date";
  static constexpr const char* kFailureTitle = "Update Error";

 private:
  GtkWidget* makeWindow(const char* title, GtkWidget*& slot);
  GtkWidget* addButton(GtkWidget* row, const char* label, void (*handler)(GtkButton*, gpointer));
  void showProgressWindow(const std::string& heading, bool cancellable);
  void showMessage(const char* title, const std::string& heading, const std::string& text);
  static void destroy(GtkWidget*& window);

  static void onQuestionYes(GtkButton*, gpointer self);
  static void onQuestionNo(GtkButton*, gpointer self);
  static void onInstall(GtkButton*, gpointer self);
  static void onRemindLater(GtkButton*, gpointer self);
  static void onSkip(GtkButton*, gpointer self);
  static void onCancel(GtkButton*, gpointer self);
  static void onMessageOk(GtkButton*, gpointer self);
  static gboolean onDelete(GtkWidget* window, GdkEvent*, gpointer self);
  void answer(std::optional<bool> value);
  void choose(OfferChoice choice);
  void cancel();

  std::string iconPath_;
  GtkWidget* question_ = nullptr;
  GtkWidget* offer_ = nullptr;
  GtkWidget* progress_ = nullptr;
  GtkWidget* progressHeading_ = nullptr;
  GtkWidget* progressBar_ = nullptr;
  GtkWidget* progressDetail_ = nullptr;
  GtkWidget* cancelButton_ = nullptr;
  GtkWidget* message_ = nullptr;
  guint pulse_ = 0;
  std::function<void(std::optional<bool>)> answered_;
  std::function<void(OfferChoice)> chosen_;
  std::function<void()> cancel_;
};

}  // namespace vw
