// Veldway's entry point and composition root: the one place that knows which
// adapter stands behind each port.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/app/app_delegate.h"
#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "core/update/veldway_safari.h"
#include "core/update/veldway_updater_delegate.h"
#include "core/wizard/view_controller.h"
#include "linux/bundle/linux_bundle.h"
#include "linux/defaults/plist_user_defaults.h"
#include "linux/desktop/linux_workspace.h"
#include "linux/desktop/standin_apple_script.h"
#include "linux/desktop/standin_safari_services.h"
#include "linux/files/linux_file_system.h"
#include "linux/gtk/gtk_application.h"
#include "linux/http/curl_http_client.h"
#include "linux/log/system_log.h"
#include "linux/process/posix_process_runner.h"
#include "linux/process/proc_process_table.h"
#include "linux/runtime/glib_executor.h"
#include "linux/runtime/system_clock.h"
#include "linux/servicemanagement/linux_service_management.h"
#include "linux/translocation/dl_translocation_lookup.h"
#include "linux/updater/file_feed_updater.h"
#include "linux/webview/gtk_wizard_view.h"
#include "platform/platform.h"

namespace {

// Tool and library paths of the stand-ins that ship inside the bundle; every
// other system path keeps the product's own value.
vw::SystemPaths linuxSystemPaths(const std::string& bundlePath) {
  vw::SystemPaths paths;
  const std::string platform = bundlePath + "/Contents/Resources/platform";
  paths.launchctl = platform + "/bin/launchctl";
  paths.codesign = platform + "/bin/codesign";
  paths.xattr = platform + "/bin/xattr";
  paths.open = platform + "/bin/open";
  paths.securityFramework = platform + "/lib/libvwsecurity.so";
  paths.safariApp = platform + "/Safari.app";
  return paths;
}

// A copy started from a mounted volume removes itself once a verified copy
// is installed, and the stand-in tools it ships go with it. The checks after
// that point run a private copy of the tools (removed again at exit), and the
// relaunch shell, which outlives this process, uses the installed copy's own
// open tool, verified by then.
class ToolsOffTheVolume {
 public:
  void apply(const std::string& bundlePath, const std::string& installedPath, vw::SystemPaths& paths,
             vw::Log& log) {
    if (bundlePath.rfind("/Volumes/", 0) != 0) return;
    gchar* made = g_dir_make_tmp("veldway-tools-XXXXXX", nullptr);
    if (!made) {
      log.line("Veldway: cannot make a private copy of the platform tools; using the bundle's own");
      return;
    }
    namespace fs = std::filesystem;
    dir_ = made;
    g_free(made);
    std::error_code ec;
    for (std::string* tool : {&paths.codesign, &paths.xattr}) {
      const fs::path copy = fs::path(dir_) / fs::path(*tool).filename();
      if (!fs::copy_file(*tool, copy, ec)) {
        log.line("Veldway: cannot copy " + *tool + " to " + copy.string() + ": " + ec.message());
        continue;
      }
      *tool = copy.string();
    }
    paths.open = installedPath + "/Contents/Resources/platform/bin/open";
  }

  void removeCopy() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Veldway: cannot open a display; set DISPLAY (or run scripts/run-app.sh)\n");
    return 1;
  }

  vw::SystemLog log;
  vw::LinuxBundle bundle;
  vw::GlibExecutor executor;
  vw::SystemClock clock;
  vw::LinuxFileSystem files;
  vw::PlistUserDefaults defaults(files.homeDirectory() + "/Library/Preferences/dev.quillfern.Veldway.plist",
                                 log);
  vw::CurlHttpClient http(executor);
  vw::PosixProcessRunner processes;
  vw::ProcProcessTable processTable;
  vw::LinuxServiceManagement serviceManagement(bundle.bundlePath());
  vw::DlTranslocationLookup translocation;
  vw::LinuxWorkspace workspace(executor);
  vw::StandInSafariServices safariServices(executor, workspace,
                                           files.homeDirectory() + "/.veldway-platform/safari");
  vw::StandInAppleScriptEngine appleScript;

  vw::Platform platform;
  platform.executor = &executor;
  platform.clock = &clock;
  platform.http = &http;
  platform.defaults = &defaults;
  platform.log = &log;
  platform.bundle = &bundle;
  platform.processes = &processes;
  platform.processTable = &processTable;
  platform.files = &files;
  platform.serviceManagement = &serviceManagement;
  platform.translocation = &translocation;
  platform.workspace = &workspace;
  platform.safari = &safariServices;
  platform.appleScript = &appleScript;
  platform.paths = linuxSystemPaths(bundle.bundlePath());

  vw::VeldwayRelocate relocate(platform);
  ToolsOffTheVolume volumeTools;
  volumeTools.apply(bundle.bundlePath(), relocate.destinationPath(), platform.paths, log);
  vw::VeldwayHelper helper(platform, relocate);
  relocate.setHelper(&helper);
  vw::VeldwaySafari safari(platform);
  vw::VeldwayUpdaterDelegate updaterDelegate(platform, helper, safari);

  // The main window exists before the launch sequence runs, as it would
  // after the interface file has loaded.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Veldway");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 720);
  vw::GtkApplicationShell application(GTK_WINDOW(window));
  relocate.setApplication(&application);

  vw::FileFeedUpdaterFactory updaterFactory(
      {&bundle, &executor, &files, &processes, &processTable, &application, &log, platform.paths});
  platform.updaterFactory = &updaterFactory;

  // The wizard fills the main window.
  vw::GtkWizardView wizardView(GTK_WINDOW(window));
  vw::ViewController viewController(platform, helper, relocate, wizardView, wizardView, application);
  wizardView.setAppearanceHandlers([&] { viewController.viewDidAppear(); },
                                   [&] { viewController.viewWillDisappear(); });
  viewController.viewDidLoad();

  vw::AppDelegate delegate({
      [&] { helper.ensureRegistered(); },
      [&] { relocate.offerIfNeeded(); },
      [&] { safari.reopenIfFlagged(); },
      platform.updaterFactory,
      &updaterDelegate,
  });

  // Closing the last window ends the application; hiding it does not.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* d = static_cast<vw::AppDelegate*>(data);
                     if (d->applicationShouldTerminateAfterLastWindowClosed()) gtk_main_quit();
                     return FALSE;
                   }),
                   &delegate);

  delegate.applicationDidFinishLaunching();
  gtk_widget_show_all(window);
  if (!application.terminateRequested()) gtk_main();

  // Background work (a recovery ladder, requests in flight) may still hold
  // references into the objects above; the helper and its agents outlive us
  // by design, so leave without unwinding them.
  volumeTools.removeCopy();
  std::fflush(stderr);
  _exit(0);
}
