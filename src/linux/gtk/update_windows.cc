/*
 * Implements the updater prompts as separate GTK top-level windows, each held in its own slot
 * pointer. makeWindow destroys whatever a slot held and builds a new window with the icon and an
 * empty content box, so showing a prompt again replaces the old one. The user's choices reach the
 * controller through the stored callbacks answered_, chosen_ and cancel_; each is taken out with
 * std::exchange before it is called, so it runs at most once. One progress window serves checking,
 * downloading and installing, with a pulse timer while no size is known. onDelete turns a close
 * from the title bar into the result for that window.
 */
#include "linux/gtk/update_windows.h"

#include <utility>

#include "linux/updater/release_notes.h"

namespace vw {
namespace {

// While the size is unknown, the bar moves one pulse step every 120 ms.
constexpr int kPulseMilliseconds = 120;

// Text from an offer goes into label markup, so it is escaped first: "a<b" becomes "a&lt;b" and
// cannot add tags or break the markup parser.
std::string escaped(const std::string& text) {
  gchar* e = g_markup_escape_text(text.c_str(), -1);
  std::string out = e;
  g_free(e);
  return out;
}

// g_format_size uses units of 1000, so 12500000 bytes becomes "12.5 MB"; GLib allocates the
// string, and it is freed once copied.
std::string formatSize(std::uint64_t bytes) {
  gchar* s = g_format_size(bytes);
  std::string out = s;
  g_free(s);
  return out;
}

// Takes markup, not plain text, so callers escape any text they insert. The character cap limits
// the natural width, so long text wraps instead of widening the window.
GtkWidget* wrappedLabel(const std::string& markup, int maxChars) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), maxChars);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

// Gets the bar as its data, so the timer must be removed before the bar is destroyed;
// closeProgress removes both together.
gboolean onPulse(gpointer bar) {
  gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
  return G_SOURCE_CONTINUE;
}

}  // namespace

GtkUpdateWindows::GtkUpdateWindows(std::string iconPath) : iconPath_(std::move(iconPath)) {}

GtkUpdateWindows::~GtkUpdateWindows() {
  destroy(question_);
  destroy(offer_);
  // closeProgress also removes the pulse timer, which would otherwise run on the destroyed bar.
  closeProgress();
  destroy(message_);
}

void GtkUpdateWindows::destroy(GtkWidget*& window) {
  // The slot is set to null before the window is destroyed, so onDelete and the show methods never
  // see a pointer to a dead window.
  if (GtkWidget* w = std::exchange(window, nullptr)) gtk_widget_destroy(w);
}

// A window with the application's icon on the left and a vertical box for
// its content on the right; returns that box.
GtkWidget* GtkUpdateWindows::makeWindow(const char* title, GtkWidget*& slot) {
  // A window already in this slot is destroyed without its callback being run.
  destroy(slot);
  slot = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(slot), title);
  gtk_window_set_resizable(GTK_WINDOW(slot), FALSE);
  gtk_window_set_position(GTK_WINDOW(slot), GTK_WIN_POS_CENTER);
  // All the windows share one handler, which tells them apart by comparing with the slot pointers.
  g_signal_connect(slot, "delete-event", G_CALLBACK(onDelete), this);

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  gtk_container_set_border_width(GTK_CONTAINER(outer), 18);
  // With an empty path or a file that fails to load, the window is built without an icon; loading
  // at 64 by 64 keeps the image's proportions.
  if (GdkPixbuf* icon = iconPath_.empty()
                            ? nullptr
                            : gdk_pixbuf_new_from_file_at_size(iconPath_.c_str(), 64, 64, nullptr)) {
    GtkWidget* image = gtk_image_new_from_pixbuf(icon);
    // The image holds its own reference to the pixbuf, so the local one is dropped.
    g_object_unref(icon);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(outer), image, FALSE, FALSE, 0);
  }
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_box_pack_start(GTK_BOX(outer), content, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(slot), outer);
  return content;
}

GtkWidget* GtkUpdateWindows::addButton(GtkWidget* row, const char* label,
                                       void (*handler)(GtkButton*, gpointer)) {
  GtkWidget* button = gtk_button_new_with_label(label);
  g_signal_connect(button, "clicked", G_CALLBACK(handler), this);
  // pack_end places each later button to the left of the earlier ones, so the first button added
  // sits at the far right.
  gtk_box_pack_end(GTK_BOX(row), button, FALSE, FALSE, 0);
  return button;
}

void GtkUpdateWindows::askAutomaticChecks(std::function<void(std::optional<bool>)> answered) {
  answered_ = std::move(answered);
  GtkWidget* content = makeWindow(kQuestionTitle, question_);
  gtk_box_pack_start(GTK_BOX(content), wrappedLabel("<b>Check for updates automatically?</b>", 50), FALSE,
                     FALSE, 0);
  gtk_box_pack_start(
      GTK_BOX(content),
      wrappedLabel("Should Veldway look for new versions by itself from time to time? You are always "
                   "asked before anything is installed, and you can check by hand at any time "
                   "with \u201cCheck for Updates\u2026\u201d in the Veldway menu.",
                   50),
      FALSE, FALSE, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_top(row, 8);
  GtkWidget* yes = addButton(row, "Check Automatically", onQuestionYes);
  addButton(row, "Don't Check", onQuestionNo);
  gtk_box_pack_start(GTK_BOX(content), row, FALSE, FALSE, 0);
  // Only a widget that can be the default may take the default, so this must come before
  // grab_default; Enter then presses the button.
  gtk_widget_set_can_default(yes, TRUE);
  gtk_widget_show_all(question_);
  gtk_widget_grab_default(yes);
  gtk_widget_grab_focus(yes);
  gtk_window_present(GTK_WINDOW(question_));
}

void GtkUpdateWindows::showOffer(const updater::UpdateOffer& offer, const std::string& runningVersion,
                                 std::function<void(OfferChoice)> chosen) {
  chosen_ = std::move(chosen);
  GtkWidget* content = makeWindow(kOfferTitle, offer_);
  // Shows the short version when there is one, otherwise the full version.
  const std::string version = offer.shortVersion.empty() ? offer.version : offer.shortVersion;
  gtk_box_pack_start(GTK_BOX(content), wrappedLabel("<b>A new version of Veldway is available!</b>", 60),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content),
                     wrappedLabel(escaped("Veldway " + version + " is now available (you have " +
                                          runningVersion + "). Would you like to install it now?"),
                                  60),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), wrappedLabel("<b>Release Notes:</b>", 60), FALSE, FALSE, 0);

  // Order of fallbacks: the rendered notes, then a plain sentence with the URL (escaped text, not
  // a link), then an italic placeholder.
  std::string notes = updater::releaseNotesMarkup(offer.releaseNotesHtml);
  if (notes.empty() && !offer.releaseNotesUrl.empty())
    notes = escaped("The release notes are at " + offer.releaseNotesUrl);
  if (notes.empty()) notes = "<i>This version comes without release notes.</i>";
  GtkWidget* notesLabel = wrappedLabel(notes, 70);
  gtk_widget_set_valign(notesLabel, GTK_ALIGN_START);
  gtk_widget_set_margin_start(notesLabel, 10);
  gtk_widget_set_margin_end(notesLabel, 10);
  gtk_widget_set_margin_top(notesLabel, 10);
  gtk_widget_set_margin_bottom(notesLabel, 10);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // No horizontal scrolling, so the label wraps to the 480-pixel width and only the height
  // scrolls.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
  gtk_widget_set_size_request(scroller, 480, 220);
  // The notes sit on the theme's background for text, as a document would.
  GtkWidget* viewport = gtk_viewport_new(nullptr, nullptr);
  gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
  gtk_style_context_add_class(gtk_widget_get_style_context(viewport), GTK_STYLE_CLASS_VIEW);
  gtk_container_add(GTK_CONTAINER(viewport), notesLabel);
  gtk_container_add(GTK_CONTAINER(scroller), viewport);
  gtk_box_pack_start(GTK_BOX(content), scroller, TRUE, TRUE, 0);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_top(row, 8);
  GtkWidget* install = addButton(row, "Install Update", onInstall);
  addButton(row, "Remind Me Later", onRemindLater);
  GtkWidget* skip = gtk_button_new_with_label("Skip This Version");
  g_signal_connect(skip, "clicked", G_CALLBACK(onSkip), this);
  // pack_start sets Skip apart on the left, away from the two buttons packed at the end.
  gtk_box_pack_start(GTK_BOX(row), skip, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), row, FALSE, FALSE, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(install), GTK_STYLE_CLASS_SUGGESTED_ACTION);
  gtk_widget_set_can_default(install, TRUE);
  gtk_widget_show_all(offer_);
  gtk_widget_grab_default(install);
  gtk_widget_grab_focus(install);
  gtk_window_present(GTK_WINDOW(offer_));
}

void GtkUpdateWindows::showProgressWindow(const std::string& heading, bool cancellable) {
  // Built only while progress_ is null. Every call resets the heading, clears the detail and sets
  // whether Cancel can be pressed.
  if (!progress_) {
    GtkWidget* content = makeWindow(kProgressTitle, progress_);
    gtk_widget_set_size_request(content, 360, -1);
    progressHeading_ = wrappedLabel("", 50);
    progressBar_ = gtk_progress_bar_new();
    progressDetail_ = wrappedLabel("", 50);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    cancelButton_ = addButton(row, "Cancel", onCancel);
    gtk_box_pack_start(GTK_BOX(content), progressHeading_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), progressBar_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), progressDetail_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), row, FALSE, FALSE, 0);
  }
  gtk_label_set_markup(GTK_LABEL(progressHeading_), ("<b>" + escaped(heading) + "</b>").c_str());
  gtk_label_set_text(GTK_LABEL(progressDetail_), "");
  gtk_widget_set_sensitive(cancelButton_, cancellable);
  gtk_widget_show_all(progress_);
  gtk_window_present(GTK_WINDOW(progress_));
}

void GtkUpdateWindows::showChecking(std::function<void()> cancel) {
  cancel_ = std::move(cancel);
  showProgressWindow("Checking for updates\u2026", true);
  if (!pulse_) pulse_ = g_timeout_add(kPulseMilliseconds, onPulse, progressBar_);
}

void GtkUpdateWindows::showDownloadStarted(const updater::UpdateOffer& offer, std::function<void()> cancel) {
  cancel_ = std::move(cancel);
  destroy(offer_);
  const std::string version = offer.shortVersion.empty() ? offer.version : offer.shortVersion;
  showProgressWindow("Downloading Veldway " + version + "\u2026", true);
  // The download's size gives real progress, so the pulse timer stops and set_fraction drives the
  // bar.
  if (pulse_) g_source_remove(std::exchange(pulse_, 0));
  // Starts at 0 of the offer's length; with a length of 0 the text shows only the bytes received.
  showDownloadProgress({0, offer.length});
}

void GtkUpdateWindows::showDownloadProgress(const updater::UpdateProgress& progress) {
  // Progress that arrives after closeProgress is dropped.
  if (!progress_) return;
  // A total of 0 means the size is unknown, which shows an empty bar; a count above the total is
  // capped at a full bar.
  const double fraction = progress.total ? static_cast<double>(progress.received) / progress.total : 0;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progressBar_), fraction > 1 ? 1 : fraction);
  gtk_label_set_text(GTK_LABEL(progressDetail_), progressText(progress).c_str());
}

std::string GtkUpdateWindows::progressText(const updater::UpdateProgress& progress) {
  if (!progress.total) return formatSize(progress.received);
  // The count is capped at the total and the percent rounds down: 60 MB of a 50 MB total shows
  // "50.0 MB of 50.0 MB (100%)", and 999 of 1000 bytes shows 99%.
  const std::uint64_t received = progress.received > progress.total ? progress.total : progress.received;
  const auto percent = static_cast<unsigned>(received * 100 / progress.total);
  return formatSize(received) + " of " + formatSize(progress.total) + " (" + std::to_string(percent) + "%)";
}

void GtkUpdateWindows::showInstalling(const updater::UpdateOffer& offer) {
  // With no cancel callback and Cancel greyed out, closing this window does nothing while the
  // install runs.
  cancel_ = nullptr;
  const std::string version = offer.shortVersion.empty() ? offer.version : offer.shortVersion;
  showProgressWindow("Installing Veldway " + version + "\u2026", false);
  // Must follow showProgressWindow, which clears the detail text.
  gtk_label_set_text(GTK_LABEL(progressDetail_), "Veldway will restart when the update is in place.");
  // Starts the pulse again, since showDownloadStarted stopped it.
  if (!pulse_) pulse_ = g_timeout_add(kPulseMilliseconds, onPulse, progressBar_);
}

void GtkUpdateWindows::closeProgress() {
  if (pulse_) g_source_remove(std::exchange(pulse_, 0));
  cancel_ = nullptr;
  destroy(progress_);
  // These widgets were destroyed with the window; clearing them makes the next showProgressWindow
  // build a new window.
  progressHeading_ = progressBar_ = progressDetail_ = cancelButton_ = nullptr;
}

void GtkUpdateWindows::showMessage(const char* title, const std::string& heading, const std::string& text) {
  GtkWidget* content = makeWindow(title, message_);
  gtk_box_pack_start(GTK_BOX(content), wrappedLabel("<b>" + escaped(heading) + "</b>", 50), FALSE, FALSE, 0);
  // With empty text, the window shows only the bold heading.
  if (!text.empty()) gtk_box_pack_start(GTK_BOX(content), wrappedLabel(escaped(text), 50), FALSE, FALSE, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* ok = addButton(row, "OK", onMessageOk);
  gtk_box_pack_start(GTK_BOX(content), row, FALSE, FALSE, 0);
  gtk_widget_set_can_default(ok, TRUE);
  gtk_widget_show_all(message_);
  gtk_widget_grab_default(ok);
  gtk_widget_grab_focus(ok);
  gtk_window_present(GTK_WINDOW(message_));
}

void GtkUpdateWindows::showUpToDate(const std::string& runningVersion) {
  showMessage(kUpToDateTitle, "You're up to date!",
              "Veldway " + runningVersion + " is currently the newest version available.");
}

void GtkUpdateWindows::showFailure(const std::string& message, const std::string& detail) {
  showMessage(kFailureTitle, message, detail);
}

void GtkUpdateWindows::answer(std::optional<bool> value) {
  // The window goes first, then the callback is taken out, so a later click or close cannot answer
  // a second time.
  destroy(question_);
  if (auto answered = std::exchange(answered_, nullptr)) answered(value);
}

void GtkUpdateWindows::choose(OfferChoice choice) {
  destroy(offer_);
  // Works like answer: the window is destroyed, then the callback runs at most once.
  if (auto chosen = std::exchange(chosen_, nullptr)) chosen(choice);
}

void GtkUpdateWindows::cancel() {
  // The controller closes the window when it has stopped the work.
  if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
}

void GtkUpdateWindows::onQuestionYes(GtkButton*, gpointer self) {
  static_cast<GtkUpdateWindows*>(self)->answer(true);
}
void GtkUpdateWindows::onQuestionNo(GtkButton*, gpointer self) {
  static_cast<GtkUpdateWindows*>(self)->answer(false);
}
void GtkUpdateWindows::onInstall(GtkButton*, gpointer self) {
  static_cast<GtkUpdateWindows*>(self)->choose(OfferChoice::Install);
}
void GtkUpdateWindows::onRemindLater(GtkButton*, gpointer self) {
  static_cast<GtkUpdateWindows*>(self)->choose(OfferChoice::RemindLater);
}
void GtkUpdateWindows::onSkip(GtkButton*, gpointer self) {
  static_cast<GtkUpdateWindows*>(self)->choose(OfferChoice::Skip);
}
void GtkUpdateWindows::onCancel(GtkButton*, gpointer self) { static_cast<GtkUpdateWindows*>(self)->cancel(); }
void GtkUpdateWindows::onMessageOk(GtkButton*, gpointer self) {
  // The message has no callback; OK only destroys the window.
  destroy(static_cast<GtkUpdateWindows*>(self)->message_);
}

gboolean GtkUpdateWindows::onDelete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkUpdateWindows*>(data);
  if (window == self->question_) {
    // nullopt means the window was closed without an answer, which differs from "Don't Check".
    self->answer(std::nullopt);
  } else if (window == self->offer_) {
    // Closing the offer counts as Remind Me Later.
    self->choose(OfferChoice::RemindLater);
  } else if (window == self->progress_) {
    // An install cannot be stopped half-way; its window stays.
    if (self->cancel_) self->cancel();
  } else if (window == self->message_) {
    destroy(self->message_);
  }
  // TRUE stops GTK's own destroy. Each window goes through its slot instead, and the progress
  // window stays until closeProgress.
  return TRUE;
}

}  // namespace vw
