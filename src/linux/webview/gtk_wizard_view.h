#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace vw {

// The wizard's window and web view on GTK 3 and WebKitGTK 4.1.
//
// Built on a GtkWindow made by the composition root: it puts a WebKitWebView
// inside it and serves as both the core's Window and its WebView. The page
// talks through window.webkit.messageHandlers.NAME.postMessage(body); each
// body reaches the handler as JSON text ("null" when the value has no JSON
// form). The floating level maps to "keep above"; GTK has no spaces, so
// move-to-active-space is only remembered.
//
// The window's map and unmap (show and hide) are the view's appearance and
// disappearance; the composition root connects them to the controller with
// setAppearanceHandlers(). Navigation away from the folder the page was
// loaded with read access to is refused.
//
// Main thread only. Holds a reference on the window and the web view, so a
// window destroyed by its close button leaves calls harmless (they do nothing).
class GtkWizardView final : public Window, public WebView {
 public:
  explicit GtkWizardView(GtkWindow* window);
  ~GtkWizardView() override;
  GtkWizardView(const GtkWizardView&) = delete;
  GtkWizardView& operator=(const GtkWizardView&) = delete;

  // Called after the window is mapped, and before it is unmapped.
  void setAppearanceHandlers(std::function<void()> didAppear, std::function<void()> willDisappear);

  GtkWindow* window() const { return window_; }
  WebKitWebView* webView() const { return webView_; }

  // Window:
  void setResizable(bool resizable) override;
  void setContentSize(int width, int height) override;
  void setMinSize(int width, int height) override;
  void setLevel(int level) override;
  int level() const override;
  void setMoveToActiveSpace(bool on) override;
  bool moveToActiveSpace() const override;
  void center() override;
  void makeKeyAndOrderFront() override;
  void orderOut() override;
  bool isVisible() const override;

  // WebView:
  void addScriptMessageHandler(const std::string& name, MessageHandler handler) override;
  void loadFileURL(const std::string& file, const std::string& readAccessDirectory) override;
  void evaluateJavaScript(const std::string& script) override;
  void setNavigationFinishedHandler(std::function<void()> handler) override;

 private:
  static void onMap(GtkWidget*, gpointer self);
  static void onUnmap(GtkWidget*, gpointer self);
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  bool alive() const;

  struct Registration {
    GtkWizardView* view;
    std::string name;
  };

  GtkWindow* window_;
  WebKitWebView* webView_;
  WebKitUserContentManager* content_;
  std::vector<gulong> windowSignals_, webSignals_, contentSignals_;
  std::map<std::string, MessageHandler> handlers_;
  std::vector<Registration*> registrations_;
  std::function<void()> didAppear_, willDisappear_, navigationFinished_;
  std::string readAccessUri_;  // "file:///.../Resources/"
  int level_ = kWindowLevelNormal;
  bool moveToActiveSpace_ = false;
  bool loadFailed_ = false;
  bool destroyed_ = false;
  gulong destroySignal_ = 0;
};

}  // namespace vw
