#pragma once

#include <functional>
#include <string>

namespace vw {

// Window levels, as the product names them.
enum WindowLevel : int { kWindowLevelNormal = 0, kWindowLevelFloating = 3 };

// The wizard's window (NSWindow).
class Window {
 public:
  virtual ~Window() = default;
  virtual void setResizable(bool resizable) = 0;
  virtual void setContentSize(int width, int height) = 0;
  virtual void setMinSize(int width, int height) = 0;
  virtual void setLevel(int level) = 0;
  virtual int level() const = 0;
  virtual void setMoveToActiveSpace(bool on) = 0;
  virtual bool moveToActiveSpace() const = 0;
  virtual void center() = 0;
  virtual void makeKeyAndOrderFront() = 0;
  virtual void orderOut() = 0;
  virtual bool isVisible() const = 0;
};

// The page's web view (WKWebView with its user content controller).
class WebView {
 public:
  virtual ~WebView() = default;
  using MessageHandler = std::function<void(const std::string& name, const std::string& bodyJson)>;
  // Registers a script message handler: the page posts with
  // window.webkit.messageHandlers.NAME.postMessage(body).
  virtual void addScriptMessageHandler(const std::string& name, MessageHandler handler) = 0;
  virtual void loadFileURL(const std::string& file, const std::string& readAccessDirectory) = 0;
  // No completion; errors are ignored.
  virtual void evaluateJavaScript(const std::string& script) = 0;
  // Called on the main thread each time a page load finishes successfully
  // (the navigation delegate's didFinish).
  virtual void setNavigationFinishedHandler(std::function<void()> handler) = 0;
};

// The application object (NSApplication) and its modal alerts.
class Application {
 public:
  virtual ~Application() = default;
  virtual void activateIgnoringOtherApps() = 0;
  virtual void terminate() = 0;
  // A modal warning alert with one button; returns when dismissed.
  virtual void showWarningAlert(const std::string& message, const std::string& informativeText,
                                const std::string& button) = 0;
};

}  // namespace vw
