/*
 * Shows a GTK window that lists the registry's login items, one row per item with its name, its
 * state text and a switch, and turns a flip of a switch into an approve or disable call. present
 * builds the widgets once and later calls reuse them. refresh compares a text snapshot of all
 * records with shown_ and calls rebuild only when the two differ. A one-second timer calls refresh
 * while the window is visible, and onDelete hides the window and stops that timer. setEnabled runs
 * the change on the service management's worker, then clears shown_ on the main queue so the rows
 * show the registry's real state.
 */
#include "linux/gtk/login_items_window.h"

#include <memory>
#include <optional>

#include "linux/servicemanagement/login_items.h"

namespace vw {
namespace {

// "Veldway" for ".../Veldway.app"; the property list's name when the
// bundle's path says nothing.
std::string displayName(const LoginItemRecord& record) {
  // When there is no slash, rfind returns npos and npos + 1 wraps to 0, so the whole path is kept;
  // "/opt/Foo.app" becomes "Foo.app".
  std::string name = record.bundlePath.substr(record.bundlePath.rfind('/') + 1);
  // The size check keeps a bare ".app" whole; "Foo.app" becomes "Foo".
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) name.resize(name.size() - 4);
  // The name is empty only when the path is empty or ends in '/'.
  return name.empty() ? record.plistName : name;
}

// The row label and the refresh snapshot both use this text, so a change of state also changes the
// snapshot.
const char* stateText(const LoginItemRecord& record) {
  return record.state == LoginItemRecord::State::Enabled ? "On: starts in the background when you log in"
                                                         : "Off: waiting for your approval";
}

// Each switch carries its own copy of its item's plistName under this key.
constexpr const char* kPlistNameKey = "vw-plist-name";

}  // namespace

LoginItemsWindow::LoginItemsWindow(LinuxServiceManagement& serviceManagement, Executor& executor)
    : serviceManagement_(serviceManagement), executor_(executor) {}

// Removing the timer keeps onTick from running on a destroyed object; destroying the window also
// destroys list_ and message_ inside it.
LoginItemsWindow::~LoginItemsWindow() {
  if (tick_) g_source_remove(tick_);
  if (window_) gtk_widget_destroy(window_);
}

void LoginItemsWindow::present() {
  if (!window_) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window_), 460, -1);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // onDelete returns TRUE, so closing the window only hides it and the pointers stay valid.
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    GtkWidget* heading = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(heading), "<b>Allowed to start when you log in</b>");
    gtk_widget_set_halign(heading, GTK_ALIGN_START);
    GtkWidget* hint = gtk_label_new(
        "These items run in the background after you log in, without a window. An item that is off "
        "does not start until you turn it on.");
    gtk_label_set_line_wrap(GTK_LABEL(hint), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(hint), 50);
    gtk_label_set_xalign(GTK_LABEL(hint), 0);
    list_ = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list_), GTK_SELECTION_NONE);
    GtkWidget* frame = gtk_frame_new(nullptr);
    gtk_container_add(GTK_CONTAINER(frame), list_);
    message_ = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(message_), TRUE);
    gtk_label_set_xalign(GTK_LABEL(message_), 0);
    gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), hint, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), message_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
  }
  // An empty snapshot never matches, so the rows are rebuilt on every present, even when nothing
  // changed.
  shown_.clear();
  refresh();
  gtk_widget_show_all(window_);
  // show_all has just shown the message label as well; it is hidden again unless an error is
  // stored.
  gtk_widget_set_visible(message_, !lastError_.empty());
  gtk_window_present(GTK_WINDOW(window_));
  // Registrations change outside this window too (an application registers
  // or re-registers its item): follow them while the window is on screen.
  if (!tick_) tick_ = g_timeout_add_seconds(1, onTick, this);
}

void LoginItemsWindow::refresh() {
  std::string now;
  // One tab-separated line per record, so a change in name, state, path, order or count gives a
  // different string.
  for (const auto& record : serviceManagement_.loginItems().registry().all())
    now += record.plistName + "\t" + stateText(record) + "\t" + record.bundlePath + "\n";
  // When nothing changed, the rows are left alone, so the timer does not replace the widgets and
  // take the focus every second.
  if (now == shown_) return;
  shown_ = now;
  rebuild();
}

void LoginItemsWindow::rebuild() {
  // While this is set, onSwitchActive ignores switch notifications, so rows being replaced cannot
  // start an approve or disable.
  updating_ = true;
  GList* children = gtk_container_get_children(GTK_CONTAINER(list_));
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);

  GtkWidget* firstSwitch = nullptr;
  const auto records = serviceManagement_.loginItems().registry().all();
  for (const auto& record : records) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(row), 10);
    GtkWidget* icon = gtk_image_new_from_icon_name("dev.quillfern.Veldway", GTK_ICON_SIZE_DND);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    GtkWidget* name = gtk_label_new(displayName(record).c_str());
    gtk_label_set_xalign(GTK_LABEL(name), 0);
    GtkWidget* state = gtk_label_new(stateText(record));
    gtk_label_set_xalign(GTK_LABEL(state), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(state), "dim-label");
    gtk_box_pack_start(GTK_BOX(texts), name, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), state, FALSE, FALSE, 0);

    GtkWidget* sw = gtk_switch_new();
    gtk_switch_set_active(GTK_SWITCH(sw), record.state == LoginItemRecord::State::Enabled);
    gtk_widget_set_valign(sw, GTK_ALIGN_CENTER);
    gtk_widget_set_tooltip_text(sw, ("Let " + displayName(record) + " start when you log in").c_str());
    // The name is copied with g_strdup so it outlives the records vector; g_free releases it when
    // the switch is destroyed.
    g_object_set_data_full(G_OBJECT(sw), kPlistNameKey, g_strdup(record.plistName.c_str()), g_free);
    g_signal_connect(sw, "notify::active", G_CALLBACK(onSwitchActive), this);
    if (!firstSwitch) firstSwitch = sw;

    gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
    // Only the text column expands, which pushes the switch packed with pack_end to the right
    // edge.
    gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(row), sw, FALSE, FALSE, 0);
    gtk_list_box_insert(GTK_LIST_BOX(list_), row, -1);
  }
  // With no records, a single placeholder label is the only row.
  if (records.empty()) {
    GtkWidget* none = gtk_label_new("No application has registered a login item.");
    gtk_container_set_border_width(GTK_CONTAINER(none), 12);
    gtk_list_box_insert(GTK_LIST_BOX(list_), none, -1);
  }
  gtk_widget_show_all(list_);
  // The switch takes the keyboard, so the item can be turned on at once.
  if (firstSwitch) gtk_widget_grab_focus(firstSwitch);
  updating_ = false;
}

// The switch already holds its new state here, and that state is what gets applied. A switch
// without a name is ignored.
void LoginItemsWindow::onSwitchActive(GtkSwitch* sw, GParamSpec*, gpointer data) {
  auto* self = static_cast<LoginItemsWindow*>(data);
  if (self->updating_) return;
  const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(sw), kPlistNameKey));
  if (name) self->setEnabled(name, gtk_switch_get_active(sw));
}

// plistName and on are captured by value, so the worker does not depend on the switch or its
// string, which a rebuild may destroy first.
void LoginItemsWindow::setEnabled(const std::string& plistName, bool on) {
  LinuxServiceManagement* sm = &serviceManagement_;
  Executor* executor = &executor_;
  serviceManagement_.runInBackground([this, sm, executor, plistName, on] {
    auto error = on ? sm->loginItems().approve(plistName) : sm->loginItems().disable(plistName);
    executor->post(Queue::Main, [this, error = std::move(error)] {
      // An empty string means success, and it also clears the message of an earlier failure.
      lastError_ = error ? *error : std::string();
      // message_ and window_ are null only if present has never built the window.
      if (message_) {
        gtk_label_set_text(GTK_LABEL(message_), lastError_.c_str());
        gtk_widget_set_visible(message_, !lastError_.empty());
      }
      // Also puts a switch back when the change failed.
      shown_.clear();
      if (window_) refresh();
    });
  });
}

// Hiding the window and returning TRUE keeps the widgets for the next present, which also starts
// the timer again.
gboolean LoginItemsWindow::onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<LoginItemsWindow*>(data);
  gtk_widget_hide(widget);
  if (self->tick_) {
    g_source_remove(self->tick_);
    self->tick_ = 0;
  }
  return TRUE;  // kept for the next time Login Items is opened
}

gboolean LoginItemsWindow::onTick(gpointer data) {
  static_cast<LoginItemsWindow*>(data)->refresh();
  // The timer keeps running until onDelete or the destructor removes it.
  return G_SOURCE_CONTINUE;
}

}  // namespace vw
