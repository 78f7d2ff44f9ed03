// A test host for the setup wizard: the wizard window exactly as the
// application wires it (GTK window, WebKitGTK view, ViewController on the
// Linux adapters and stand-ins), without the launch sequence, plus one test
// hook: each line written to COMMAND_FIFO is evaluated in the page, so a test
// can click the page's own buttons.
//
//   vw-wizard-host BUNDLE_PATH COMMAND_FIFO
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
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
#include "linux/webview/gtk_wizard_view.h"
#include "platform/platform.h"

namespace {

struct Commands {
  vw::GtkWizardView* view = nullptr;
  std::string pending;
};

gboolean onCommand(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* commands = static_cast<Commands*>(data);
  char buffer[4096];
  gsize read = 0;
  if (g_io_channel_read_chars(channel, buffer, sizeof buffer, &read, nullptr) != G_IO_STATUS_NORMAL)
    return TRUE;
  commands->pending.append(buffer, read);
  for (auto nl = commands->pending.find('\n'); nl != std::string::npos; nl = commands->pending.find('\n')) {
    const std::string line = commands->pending.substr(0, nl);
    commands->pending.erase(0, nl + 1);
    if (!line.empty()) commands->view->evaluateJavaScript(line);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vw-wizard-host BUNDLE_PATH COMMAND_FIFO\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "vw-wizard-host: cannot open a display\n");
    return 1;
  }
  const std::string bundlePath = argv[1];

  vw::SystemLog log;
  vw::LinuxBundle bundle(bundlePath);
  vw::GlibExecutor executor;
  vw::SystemClock clock;
  vw::LinuxFileSystem files;
  vw::PlistUserDefaults defaults(files.homeDirectory() + "/Library/Preferences/dev.quillfern.Veldway.plist",
                                 log);
  vw::CurlHttpClient http(executor);
  vw::PosixProcessRunner processes;
  vw::ProcProcessTable processTable;
  vw::LinuxServiceManagement serviceManagement(bundle.bundlePath());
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
  platform.workspace = &workspace;
  platform.safari = &safariServices;
  platform.appleScript = &appleScript;
  const std::string standIns = bundle.bundlePath() + "/Contents/Resources/platform";
  platform.paths.launchctl = standIns + "/bin/launchctl";
  platform.paths.open = standIns + "/bin/open";
  platform.paths.safariApp = standIns + "/Safari.app";

  vw::VeldwayRelocate relocate(platform);
  vw::VeldwayHelper helper(platform, relocate);
  relocate.setHelper(&helper);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Veldway");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 720);
  vw::GtkApplicationShell application(GTK_WINDOW(window));
  relocate.setApplication(&application);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     gtk_main_quit();
                     return FALSE;
                   }),
                   nullptr);

  vw::GtkWizardView view(GTK_WINDOW(window));
  vw::ViewController wizard(platform, helper, relocate, view, view, application);
  view.setAppearanceHandlers([&] { wizard.viewDidAppear(); }, [&] { wizard.viewWillDisappear(); });
  wizard.viewDidLoad();

  Commands commands{&view, {}};
  const int fd = open(argv[2], O_RDWR | O_NONBLOCK);  // read-write: no EOF when a writer goes away
  if (fd < 0) {
    std::perror("vw-wizard-host: command fifo");
    return 1;
  }
  GIOChannel* channel = g_io_channel_unix_new(fd);
  g_io_channel_set_encoding(channel, nullptr, nullptr);
  g_io_add_watch(channel, G_IO_IN, onCommand, &commands);

  gtk_widget_show_all(window);
  gtk_main();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
