#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/browser_page.h"
#include "app/single_instance.h"
#include "app/volume_tools.h"
#include "core/app/app_delegate.h"
#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "core/update/veldway_safari.h"
#include "core/update/veldway_updater_delegate.h"
#include "core/wizard/view_controller.h"
#include "linux/bundle/linux_bundle.h"
#include "linux/defaults/plist_user_defaults.h"
#include "linux/desktop/browser_extension_services.h"
#include "linux/desktop/browser_locator.h"
#include "linux/desktop/browser_workspace.h"
#include "linux/desktop/linux_workspace.h"
#include "linux/desktop/standin_apple_script.h"
#include "linux/desktop/standin_safari_services.h"
#include "linux/files/linux_file_system.h"
#include "linux/gtk/gtk_application.h"
#include "linux/gtk/login_items_window.h"
#include "linux/gtk/update_windows.h"
#include "linux/http/curl_http_client.h"
#include "linux/log/system_log.h"
#include "linux/process/posix_process_runner.h"
#include "linux/process/proc_process_table.h"
#include "linux/runtime/glib_executor.h"
#include "linux/runtime/system_clock.h"
#include "linux/servicemanagement/linux_service_management.h"
#include "linux/translocation/dl_translocation_lookup.h"
#include "linux/updater/file_feed_updater.h"
#include "linux/updater/update_controller.h"
#include "linux/updater/update_service.h"
#include "linux/webview/gtk_wizard_view.h"
#include "platform/platform.h"

namespace vw {

// The application, wired: every Linux adapter, the core behind them, the
// main window with the wizard, and the launch sequence. The executable and
// the end-to-end test host both build it, so what a test drives is what a
// person runs; a host changes only what it must through Overrides.
//
// Main thread only; GTK must be initialised first. launch() builds it and
// ends the process without unwinding it: background work (a recovery ladder,
// requests in flight) may still hold references into it, and the helper
// outlives the application by design.
class VeldwayApp {
 public:
  struct Overrides {
    // The bundle to run as; default: the running executable's bundle.
    std::optional<std::string> bundlePath;
    // The browser the application works with; default: the person's own,
    // found through the desktop's records (locateBrowser). A test gives one
    // with a profile of its own here, or through XDG folders of its own.
    std::optional<LocatedBrowser> browser;
    // Instead of a real browser, the windowless stand-in bundle
    // (Contents/Resources/platform/Safari.app) with its file-based extension
    // state, for tests that need its special behaviours. URLs then go to
    // `urlOpener` (default: xdg-open). The product never uses it.
    bool standInBrowser = false;
    std::optional<std::string> urlOpener;
    // Whether run() starts the launch sequence (registration, relocation,
    // browser reopen, updater). A host that checks the wizard against a
    // helper of its own leaves it out.
    bool runLaunchSequence = true;
    // What the wizard page is told about the person's browser; default: the
    // browser the application works with.
    std::function<std::optional<BrowserPage::Facts>()> browserFacts;
    // Started with --check-for-updates (the desktop entry's action): check
    // at once and show the outcome, in this instance or the running one.
    bool checkForUpdates = false;
    // What checks, downloads and installs updates; default: makeUpdateService().
    std::function<std::unique_ptr<updater::UpdateService>(VeldwayApp&)> updateService;
  };

  // The process's entry, after GTK is initialised. One instance per user: a
  // second launch only asks the running instance to show its window again
  // and returns the exit status for that (0 once shown). The first builds
  // the application, lets `beforeRun` add to it (a test host's hooks) and
  // runs it; that never returns.
  static int launch(Overrides overrides, const std::function<void(VeldwayApp&)>& beforeRun = {});

  GtkWizardView& wizardView() { return wizardView_; }
  Platform& platform() { return platform_; }
  // The person's browser and our extension in it. With the stand-in browser
  // these still describe the real one, which is then not used.
  BrowserWorkspace& browser() { return browserWorkspace_; }
  BrowserExtensionServices& browserExtension() { return browserExtension_; }
  updater::UpdateController& updates() { return updateController_; }
  // What the wizard page shows about the browser (see BrowserInfo). Reads
  // /proc; cheap enough for a two-second timer.
  BrowserInfo describeBrowser() const;
  // The same, as the wizard page's browser facts.
  std::optional<BrowserPage::Facts> browserFacts() const;

 private:
  explicit VeldwayApp(Overrides overrides);
  VeldwayApp(const VeldwayApp&) = delete;
  VeldwayApp& operator=(const VeldwayApp&) = delete;

  // Runs the launch sequence, shows the window and the main loop until the
  // application terminates, then ends the process with status 0.
  [[noreturn]] void run();
  // The window back on screen and in front: another launch asked for it.
  void showWindow();

  static Platform makePlatform(VeldwayApp& app);
  // The service behind the updater's windows.
  // What both updaters need to check and install an offered bundle.
  updater::InstallServices installServices();
  std::unique_ptr<updater::UpdateService> makeUpdateService();
  // The window's menu bar above the wizard: "Check for Updates…" and the
  // automatic checks switch.
  void addApplicationMenu();
  static void onCheckForUpdates(GtkMenuItem*, gpointer self);
  static void onAutomaticChecksToggled(GtkCheckMenuItem* item, gpointer self);
  static void onApplicationMenuShown(GtkWidget*, gpointer self);
  // Tells the page which browser it is about: after every page load, and
  // otherwise only when what it would say has changed.
  void sendBrowserToPage(bool always);
  static void onPageLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onBrowserTick(gpointer self);
  [[noreturn]] void exitProcess();

  const Overrides overrides_;
  SystemLog log_;
  LinuxBundle bundle_;
  GlibExecutor executor_;
  SystemClock clock_;
  LinuxFileSystem files_;
  PlistUserDefaults defaults_;
  CurlHttpClient http_;
  PosixProcessRunner processes_;
  ProcProcessTable processTable_;
  LinuxServiceManagement serviceManagement_;
  DlTranslocationLookup translocation_;
  LinuxWorkspace workspace_;
  BrowserWorkspace browserWorkspace_;
  BrowserExtensionServices browserExtension_;
  StandInSafariServices standInSafariServices_;
  StandInAppleScriptEngine appleScript_;
  Platform platform_;

  VeldwayRelocate relocate_;
  VolumeTools volumeTools_;
  VeldwayHelper helper_;
  VeldwaySafari safari_;
  VeldwayUpdaterDelegate updaterDelegate_;

  // The main window exists before the launch sequence runs, as it would
  // after the interface file has loaded.
  GtkWindow* window_;
  GtkApplicationShell application_;
  LoginItemsWindow loginItemsWindow_;
  FileFeedUpdaterFactory updaterFactory_;
  std::unique_ptr<updater::UpdateService> updateService_;
  GtkUpdateWindows updateWindows_;
  updater::UpdateController updateController_;
  GtkWidget* automaticChecksItem_ = nullptr;
  bool updatingMenu_ = false;
  GtkWizardView wizardView_;
  ViewController viewController_;
  AppDelegate delegate_;
  std::unique_ptr<SingleInstance> instance_;
  std::string lastBrowserScript_;
};

}  // namespace vw
