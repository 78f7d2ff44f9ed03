/*
 * Hosts a WebKitGTK web view as the only child of a given GTK window and offers window operations
 * plus a bridge to the page. The constructor takes references on the window, the web view and the
 * content manager. It connects signals and keeps their handler ids, so the destructor can
 * disconnect them before releasing those references. Window methods check alive(), which turns
 * false once the window's "destroy" signal fires. Messages the page posts under a registered name
 * reach the matching handler as JSON, and onDecidePolicy limits navigation to the directory given
 * to loadFileURL.
 */
#include "linux/webview/gtk_wizard_view.h"

#include <jsc/jsc.h>

#include <utility>

namespace vw {
namespace {

std::string fileUri(const std::string& path) {
  // When GLib cannot convert the path, for example a relative one, the result is empty, and
  // callers treat that as having no URI.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

GtkWizardView::GtkWizardView(GtkWindow* window) : window_(window) {
  // The extra reference keeps window_ a valid object for the destructor even after GTK destroys
  // the window.
  g_object_ref(window_);
  content_ = webkit_user_content_manager_new();
  webView_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_));
  // Sinking the floating reference makes this object an owner of the web view, so it survives
  // being removed from the window.
  g_object_ref_sink(webView_);

  WebKitSettings* settings = webkit_web_view_get_settings(webView_);
  // The inspector is off, and scripts cannot open windows on their own.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page reports each new state and each request it sends on the
  // console; on standard output they make the bridge traceable.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // The page's own background, so the window does not flash white before
  // the first frame.
  GdkRGBA background{0xf5 / 255.0, 0xf6 / 255.0, 0xf8 / 255.0, 1.0};
  webkit_web_view_set_background_color(webView_, &background);

  // The page is the window's only content, as the web view fills the
  // controller's view.
  if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(window_))) gtk_container_remove(GTK_CONTAINER(window_), old);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webView_));
  gtk_widget_show(GTK_WIDGET(webView_));
  // Keys typed into the window go to the page.
  gtk_widget_grab_focus(GTK_WIDGET(webView_));

  windowSignals_.push_back(g_signal_connect(window_, "map", G_CALLBACK(onMap), this));
  windowSignals_.push_back(g_signal_connect(window_, "unmap", G_CALLBACK(onUnmap), this));
  // The '+' turns the captureless lambda into a plain function pointer. From then on every window
  // method becomes a no-op.
  destroySignal_ = g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                      static_cast<GtkWizardView*>(self)->destroyed_ = true;
                                    }),
                                    this);
  webSignals_.push_back(g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this));
  webSignals_.push_back(g_signal_connect(webView_, "load-failed", G_CALLBACK(onLoadFailed), this));
  webSignals_.push_back(g_signal_connect(webView_, "decide-policy", G_CALLBACK(onDecidePolicy), this));
}

GtkWizardView::~GtkWizardView() {
  // Handlers are disconnected before anything is released, so no signal can reach a freed object.
  // Registrations are deleted only after their signals are gone, because they are those signals'
  // user data.
  for (gulong id : windowSignals_) g_signal_handler_disconnect(window_, id);
  g_signal_handler_disconnect(window_, destroySignal_);
  for (gulong id : webSignals_) g_signal_handler_disconnect(webView_, id);
  for (gulong id : contentSignals_) g_signal_handler_disconnect(content_, id);
  for (auto* r : registrations_) delete r;
  g_object_unref(content_);
  g_object_unref(webView_);
  g_object_unref(window_);
}

bool GtkWizardView::alive() const { return !destroyed_; }

void GtkWizardView::setAppearanceHandlers(std::function<void()> didAppear,
                                          std::function<void()> willDisappear) {
  didAppear_ = std::move(didAppear);
  willDisappear_ = std::move(willDisappear);
}

void GtkWizardView::onMap(GtkWidget*, gpointer self) {
  auto* view = static_cast<GtkWizardView*>(self);
  // Map and unmap become the appear and disappear handlers; nothing happens when a handler is
  // unset.
  if (view->didAppear_) view->didAppear_();
}

void GtkWizardView::onUnmap(GtkWidget*, gpointer self) {
  auto* view = static_cast<GtkWizardView*>(self);
  if (view->willDisappear_) view->willDisappear_();
}

// Window:

void GtkWizardView::setResizable(bool resizable) {
  if (alive()) gtk_window_set_resizable(window_, resizable);
}

void GtkWizardView::setContentSize(int width, int height) {
  if (!alive()) return;
  // The default size covers a window not yet shown; the resize covers one already on screen.
  gtk_window_set_default_size(window_, width, height);
  gtk_window_resize(window_, width, height);
}

void GtkWizardView::setMinSize(int width, int height) {
  if (!alive()) return;
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  // Only the minimum-size hint is set; other hints are left unset.
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void GtkWizardView::setLevel(int level) {
  // The level is stored even when the window is gone, so level() still reports it. The window
  // stays above others only at kWindowLevelFloating or higher.
  level_ = level;
  if (alive()) gtk_window_set_keep_above(window_, level >= kWindowLevelFloating);
}

int GtkWizardView::level() const { return level_; }

// This is only recorded; no GTK call follows.
void GtkWizardView::setMoveToActiveSpace(bool on) { moveToActiveSpace_ = on; }

bool GtkWizardView::moveToActiveSpace() const { return moveToActiveSpace_; }

void GtkWizardView::center() {
  if (!alive()) return;
  GtkWidget* widget = GTK_WIDGET(window_);
  if (!gtk_widget_get_realized(widget)) {
    // A window that is not yet realized is left to GTK to centre when it is shown.
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    return;
  }
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(widget));
  // The monitor holding the window is used first, then the primary monitor, then the first
  // monitor; with none, the window is not moved.
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // A resize asked for just before may not be applied yet; centre the size
  // that was asked for.
  int width = 0, height = 0;
  gtk_window_get_default_size(window_, &width, &height);
  if (width <= 0 || height <= 0) gtk_window_get_size(window_, &width, &height);
  // For example, a work area at x 0 and 1920 wide with a width of 800 gives x = 560.
  gtk_window_move(window_, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void GtkWizardView::makeKeyAndOrderFront() {
  if (alive()) gtk_window_present(window_);
}

void GtkWizardView::orderOut() {
  if (alive()) gtk_widget_hide(GTK_WIDGET(window_));
}

bool GtkWizardView::isVisible() const { return alive() && gtk_widget_get_visible(GTK_WIDGET(window_)); }

// WebView:

void GtkWizardView::addScriptMessageHandler(const std::string& name, MessageHandler handler) {
  // A handler is looked up by name when each message arrives, so registering a name again replaces
  // its handler. Each call adds a Registration, which the destructor frees.
  handlers_[name] = std::move(handler);
  auto* registration = new Registration{this, name};
  registrations_.push_back(registration);
  // Connect before registering, so no message can slip in between.
  const std::string signal = "script-message-received::" + name;
  contentSignals_.push_back(
      g_signal_connect(content_, signal.c_str(), G_CALLBACK(onScriptMessage), registration));
  webkit_user_content_manager_register_script_message_handler(content_, name.c_str());
}

void GtkWizardView::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer data) {
  auto* registration = static_cast<Registration*>(data);
  // The handler gets "null" when there is no value or it cannot be turned into JSON. An indent of
  // 0 gives compact JSON.
  std::string body = "null";
  if (JSCValue* value = webkit_javascript_result_get_js_value(result)) {
    if (gchar* json = jsc_value_to_json(value, 0)) {
      body = json;
      g_free(json);
    }
  }
  auto it = registration->view->handlers_.find(registration->name);
  if (it != registration->view->handlers_.end() && it->second) it->second(registration->name, body);
}

void GtkWizardView::loadFileURL(const std::string& file, const std::string& readAccessDirectory) {
  readAccessUri_ = fileUri(readAccessDirectory);
  // The trailing slash makes the prefix test in onDecidePolicy match only inside the directory.
  // For example, ".../wizard/" does not match ".../wizard-other/x".
  if (!readAccessUri_.empty() && readAccessUri_.back() != '/') readAccessUri_ += '/';
  const std::string uri = fileUri(file);
  // readAccessUri_ is set before the load starts, so the first navigation already passes
  // onDecidePolicy.
  if (alive() && !uri.empty()) webkit_web_view_load_uri(webView_, uri.c_str());
}

void GtkWizardView::evaluateJavaScript(const std::string& script) {
  if (!alive()) return;
  // The call is fire-and-forget: with no callback, results and script errors are not reported
  // back.
  webkit_web_view_evaluate_javascript(webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkWizardView::setNavigationFinishedHandler(std::function<void()> handler) {
  navigationFinished_ = std::move(handler);
}

void GtkWizardView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* view = static_cast<GtkWizardView*>(self);
  // The failure flag is reset at every start, so an earlier failure does not hide a later
  // successful load.
  if (event == WEBKIT_LOAD_STARTED) view->loadFailed_ = false;
  // WebKitGTK reports "finished" after a failure too; only a load that
  // worked counts as the page having loaded.
  if (event == WEBKIT_LOAD_FINISHED && !view->loadFailed_ && view->navigationFinished_)
    view->navigationFinished_();
}

gboolean GtkWizardView::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) {
  static_cast<GtkWizardView*>(self)->loadFailed_ = true;
  // Returning FALSE lets other handlers and WebKit's default handling run.
  return FALSE;
}

gboolean GtkWizardView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
  auto* view = static_cast<GtkWizardView*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Decisions other than navigation, such as responses, are left to WebKit's default handling.
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  // The page may move between its own files; anything else (a link to the
  // web, another folder) stays out of the wizard window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !view->readAccessUri_.empty() &&
      target.rfind(view->readAccessUri_, 0) == 0) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE tells WebKit that the decision has been made here.
  return TRUE;
}

}  // namespace vw
