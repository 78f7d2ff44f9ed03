#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bundle.h"
#include "platform/file_system.h"
#include "platform/safari_services.h"
#include "platform/service_management.h"
#include "platform/ui.h"
#include "platform/workspace.h"
#include "support/journal.h"
#include "support/virtual_time.h"

namespace vw::test {

// Fakes of the window, the web view and the desktop services the wizard
// uses. Each writes what it was asked to do into one shared journal, so a
// test can read the order and the virtual time of effects across services.
// Completions of the desktop services arrive on Queue::Default after a
// settable latency, like the platform's own.

// The wizard window. Journal: "window level N", "window moveToActiveSpace
// on|off", "window resizable", "window content WxH", "window min WxH",
// "window center", "window front", "window orderOut".
class RecordingWindow : public Window {
 public:
  explicit RecordingWindow(Journal& journal) : journal_(journal) {}

  bool resizable = false;
  int contentWidth = 0, contentHeight = 0;
  int minWidth = 0, minHeight = 0;
  int levelValue = kWindowLevelNormal;
  bool moveToActiveSpaceValue = false;
  bool visible = false;

  // Window:
  void setResizable(bool on) override {
    resizable = on;
    journal_.add(on ? "window resizable" : "window fixed size");
  }
  void setContentSize(int w, int h) override {
    contentWidth = w;
    contentHeight = h;
    journal_.add("window content " + std::to_string(w) + "x" + std::to_string(h));
  }
  void setMinSize(int w, int h) override {
    minWidth = w;
    minHeight = h;
    journal_.add("window min " + std::to_string(w) + "x" + std::to_string(h));
  }
  void setLevel(int level) override {
    levelValue = level;
    journal_.add("window level " + std::to_string(level));
  }
  int level() const override { return levelValue; }
  void setMoveToActiveSpace(bool on) override {
    moveToActiveSpaceValue = on;
    journal_.add(std::string("window moveToActiveSpace ") + (on ? "on" : "off"));
  }
  bool moveToActiveSpace() const override { return moveToActiveSpaceValue; }
  void center() override { journal_.add("window center"); }
  void makeKeyAndOrderFront() override {
    visible = true;
    journal_.add("window front");
  }
  void orderOut() override {
    visible = false;
    journal_.add("window orderOut");
  }
  bool isVisible() const override { return visible; }

 private:
  Journal& journal_;
};

// The page's web view. Journal: "evaluate SCRIPT", "load FILE".
class RecordingWebView : public WebView {
 public:
  explicit RecordingWebView(Journal& journal) : journal_(journal) {}

  // WebView:
  void addScriptMessageHandler(const std::string& name, MessageHandler handler) override {
    names.push_back(name);
    handlers[name] = std::move(handler);
  }
  void loadFileURL(const std::string& file, const std::string& readAccessDirectory) override {
    loadedFile = file;
    readAccess = readAccessDirectory;
    journal_.add("load " + file);
  }
  void evaluateJavaScript(const std::string& script) override {
    {
      std::lock_guard lock(mutex_);
      evaluated.push_back(script);
    }
    journal_.add("evaluate " + script);
    if (onEvaluate) onEvaluate();
  }
  void setNavigationFinishedHandler(std::function<void()> handler) override { finished = std::move(handler); }

  // The page posts `bodyJson` to the handler `name` (a name with no handler
  // is dropped, as WebKit does).
  void post(const std::string& name, const std::string& bodyJson) {
    auto it = handlers.find(name);
    if (it != handlers.end()) it->second(name, bodyJson);
  }
  void finishLoading() {
    if (finished) finished();
  }
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return evaluated;
  }
  // Evaluated state pushes only.
  // Every script but those that start with `prefix`.
  std::vector<std::string> scriptsBut(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& s : scripts())
      if (s.rfind(prefix, 0) != 0) out.push_back(s);
    return out;
  }
  std::vector<std::string> providerCalls() const {
    std::vector<std::string> out;
    for (auto& s : scripts())
      if (s.rfind("window.vwProviders", 0) == 0) out.push_back(s);
    return out;
  }
  std::vector<std::string> statePushes() const {
    std::vector<std::string> out;
    for (auto& s : scripts())
      if (s.rfind("window.vwState", 0) == 0) out.push_back(s);
    return out;
  }

  std::vector<std::string> names;
  std::map<std::string, MessageHandler> handlers;
  std::string loadedFile, readAccess;
  std::function<void()> finished;
  std::function<void()> onEvaluate;

 private:
  Journal& journal_;
  mutable std::mutex mutex_;
  std::vector<std::string> evaluated;
};

// Journal: "activate application".
class RecordingApplication : public Application {
 public:
  explicit RecordingApplication(Journal& journal) : journal_(journal) {}
  void activateIgnoringOtherApps() override { journal_.add("activate application"); }
  void terminate() override { journal_.add("terminate application"); }
  void showWarningAlert(const std::string& message, const std::string&, const std::string&) override {
    journal_.add("alert " + message);
  }

 private:
  Journal& journal_;
};

// Running applications and launches. Opening a path that was registered with
// installApp() starts that application when the launch completes; any other
// path fails. Journal: "open app PATH", "open url URL", "list apps".
class ScriptedWorkspace : public Workspace {
 public:
  ScriptedWorkspace(VirtualTime& time, Journal& journal) : time_(time), journal_(journal) {}

  void run(std::optional<std::string> bundleIdentifier, int pid = 0) {
    std::lock_guard lock(mutex_);
    apps_.push_back({pid ? pid : nextPid_++, std::move(bundleIdentifier)});
  }
  void quitAll(const std::string& bundleIdentifier) {
    std::lock_guard lock(mutex_);
    std::erase_if(apps_, [&](const RunningApplication& a) { return a.bundleIdentifier == bundleIdentifier; });
  }
  void installApp(const std::string& path, std::string bundleIdentifier) {
    std::lock_guard lock(mutex_);
    installed_[path] = std::move(bundleIdentifier);
  }
  Duration launchLatency = seconds(0.3);

  std::vector<std::string> openedApps() const {
    std::lock_guard lock(mutex_);
    return openedApps_;
  }
  std::vector<std::string> openedURLs() const {
    std::lock_guard lock(mutex_);
    return openedURLs_;
  }

  // Workspace:
  std::vector<RunningApplication> runningApplications() override {
    std::lock_guard lock(mutex_);
    return apps_;
  }
  void terminate(const RunningApplication& app) override {
    journal_.add("quit app " + std::to_string(app.pid));
  }
  void forceTerminate(const RunningApplication& app) override {
    journal_.add("force quit app " + std::to_string(app.pid));
  }
  void openApplication(const std::string& path, bool activates,
                       std::function<void(std::optional<std::string>)> completion) override {
    journal_.add("open app " + path + (activates ? " activates" : ""));
    {
      std::lock_guard lock(mutex_);
      openedApps_.push_back(path);
    }
    time_.postAfter(Queue::Default, launchLatency, [this, path, completion = std::move(completion)] {
      std::optional<std::string> error;
      {
        std::lock_guard lock(mutex_);
        auto it = installed_.find(path);
        if (it == installed_.end())
          error = "The application could not be found.";
        else
          apps_.push_back({nextPid_++, it->second});
      }
      journal_.add(error ? "launch failed" : "launched");
      if (completion) completion(error);
    });
  }
  void openURL(const std::string& url) override {
    journal_.add("open url " + url);
    std::lock_guard lock(mutex_);
    openedURLs_.push_back(url);
  }

 private:
  VirtualTime& time_;
  Journal& journal_;
  mutable std::mutex mutex_;
  std::vector<RunningApplication> apps_;
  std::map<std::string, std::string> installed_;
  std::vector<std::string> openedApps_, openedURLs_;
  int nextPid_ = 500;
};

// The extension's state and settings pane. showPreferencesForExtension
// answers from a script of results (success when the script runs out).
// Journal: "extension state", "show preferences", "show preferences failed".
class ScriptedSafari : public SafariServices {
 public:
  ScriptedSafari(VirtualTime& time, Journal& journal) : time_(time), journal_(journal) {}

  // Absent: the state cannot be read (an error).
  void setEnabled(std::optional<bool> enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  // Each call takes the next result: an error description, or nothing for
  // success.
  void scriptPreferences(std::vector<std::optional<std::string>> results) {
    std::lock_guard lock(mutex_);
    results_.assign(results.begin(), results.end());
  }
  void failPreferencesAlways(std::string error) {
    std::lock_guard lock(mutex_);
    alwaysFail_ = std::move(error);
  }
  Duration latency = seconds(0.05);

  // SafariServices:
  void getExtensionState(const std::string& identifier,
                         std::function<void(std::optional<bool>)> completion) override {
    journal_.add("extension state " + identifier);
    std::optional<bool> state;
    {
      std::lock_guard lock(mutex_);
      state = enabled_;
    }
    time_.postAfter(Queue::Default, latency,
                    [state, completion = std::move(completion)] { completion(state); });
  }
  void showPreferencesForExtension(const std::string& identifier,
                                   std::function<void(std::optional<std::string>)> completion) override {
    std::optional<std::string> result;
    {
      std::lock_guard lock(mutex_);
      if (alwaysFail_) {
        result = alwaysFail_;
      } else if (!results_.empty()) {
        result = results_.front();
        results_.pop_front();
      }
    }
    journal_.add("show preferences " + identifier);
    time_.postAfter(Queue::Default, latency, [this, result, completion = std::move(completion)] {
      journal_.add(result ? "show preferences failed" : "show preferences done");
      completion(result);
    });
  }

 private:
  VirtualTime& time_;
  Journal& journal_;
  std::mutex mutex_;
  std::optional<bool> enabled_ = false;
  std::deque<std::optional<std::string>> results_;
  std::optional<std::string> alwaysFail_;
};

// Scripts compile unless told otherwise; running one reports `runError`
// (absent: success). Journal: "compile script", "run script".
class ScriptedAppleScript : public AppleScriptEngine {
 public:
  explicit ScriptedAppleScript(Journal& journal) : journal_(journal) {}
  bool compiles = true;
  std::optional<std::string> runError = "{NSAppleScriptErrorNumber = -1743;}";
  std::vector<std::string> sources;

  std::unique_ptr<AppleScript> compile(const std::string& source) override {
    journal_.add("compile script");
    sources.push_back(source);
    if (!compiles) return nullptr;
    return std::make_unique<Script>(*this);
  }

 private:
  struct Script : AppleScript {
    explicit Script(ScriptedAppleScript& owner) : owner(owner) {}
    std::optional<std::string> execute() override {
      owner.journal_.add("run script");
      return owner.runError;
    }
    ScriptedAppleScript& owner;
  };
  Journal& journal_;
};

// Only the Login Items pane is used by the wizard itself. Journal:
// "open login items".
class LoginItemsPane : public ServiceManagement {
 public:
  explicit LoginItemsPane(Journal& journal) : journal_(journal) {}
  AgentServicePtr agentService(const std::string&) override { return nullptr; }
  void openSystemSettingsLoginItems() override { journal_.add("open login items"); }

 private:
  Journal& journal_;
};

// The running app's bundle: a path and an Info.plist held in memory.
class StaticBundle : public Bundle {
 public:
  std::string path = "/Applications/Veldway.app";
  std::map<std::string, nlohmann::json> info = {{"CFBundleIdentifier", "dev.quillfern.Veldway"},
                                                {"CFBundleShortVersionString", "1.0.0"}};

  std::string bundlePath() const override { return path; }
  std::optional<nlohmann::json> infoValue(const std::string& key) const override {
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> identifierOfBundleAt(const std::string&) const override { return std::nullopt; }
};

// Only the home folder is real here; the install-location checks need no
// more. Everything else reports that it did nothing.
class HomeOnlyFiles : public FileSystem {
 public:
  std::string home = "/Users/tester";

  std::string homeDirectory() const override { return home; }
  bool exists(const std::string&) const override { return false; }
  bool isExecutable(const std::string&) const override { return false; }
  bool isWritableDirectory(const std::string&) const override { return false; }
  FsError createDirectories(const std::string&) override { return "not here"; }
  FsError createFileIfMissing(const std::string&) override { return "not here"; }
  FsError writeFileAtomically(const std::string&, const std::string&) override { return "not here"; }
  FsError removeItem(const std::string&) override { return "not here"; }
  FsError copyItem(const std::string&, const std::string&) override { return "not here"; }
  FsError moveItem(const std::string&, const std::string&) override { return "not here"; }
  std::string resolvingSymlinks(const std::string& path) const override { return path; }
  long extendedAttributeSize(const std::string&, const std::string&) const override { return -1; }
};

}  // namespace vw::test
