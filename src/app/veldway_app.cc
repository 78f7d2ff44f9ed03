#include "app/veldway_app.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/desktop_entry.h"
#include "linux/desktop/native_host_manifests.h"
#include "linux/updater/appcast_update_service.h"

namespace vw {
namespace {

constexpr guint kBrowserRecheckSeconds = 3;

// Tool and library paths of the stand-ins that ship inside the bundle; every
// other system path keeps the product's own value.
SystemPaths linuxSystemPaths(const std::string& bundlePath) {
  SystemPaths paths;
  const std::string platform = bundlePath + "/Contents/Resources/platform";
  paths.launchctl = platform + "/bin/launchctl";
  paths.codesign = platform + "/bin/codesign";
  paths.xattr = platform + "/bin/xattr";
  paths.open = platform + "/bin/open";
  paths.securityFramework = platform + "/lib/libvwsecurity.so";
  // The browser's place in the core. With the person's browser it only names
  // it (BrowserWorkspace launches the real one for this path); with the
  // stand-in it is that bundle.
  paths.safariApp = platform + "/Safari.app";
  return paths;
}

GtkWindow* makeMainWindow() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Veldway");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 720);
  return GTK_WINDOW(window);
}

// The browser to work with, said once in the log so that a person (or a
// support request) can tell which one the application found.
std::optional<LocatedBrowser> chooseBrowser(const VeldwayApp::Overrides& overrides, Log& log) {
  auto browser =
      overrides.browser ? overrides.browser : locateBrowser(DesktopRecords(XdgEnvironment::fromProcess()));
  if (overrides.standInBrowser) return browser;
  if (browser) {
    log.line("Veldway: browser: " + browser->name + " (" + browser->command[0] +
             (browser->desktopId.empty() ? "" : ", " + browser->desktopId) +
             (browser->isDefault ? ", the default web browser)" : ")"));
  } else {
    log.line(
        "Veldway: no supported web browser found (Chromium, Google Chrome or Firefox); "
        "the browser steps of the wizard cannot be done until one is installed");
  }
  return browser;
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing the last window ends the application; hiding it does not.
  auto* delegate = static_cast<AppDelegate*>(data);
  if (delegate->applicationShouldTerminateAfterLastWindowClosed()) gtk_main_quit();
  return FALSE;
}

}  // namespace

VeldwayApp::VeldwayApp(Overrides overrides)
    : overrides_(std::move(overrides)),
      bundle_(overrides_.bundlePath ? LinuxBundle(*overrides_.bundlePath) : LinuxBundle()),
      files_(&log_),
      defaults_(files_.homeDirectory() + "/Library/Preferences/dev.quillfern.Veldway.plist", log_),
      http_(executor_),
      serviceManagement_(bundle_.bundlePath()),
      workspace_(executor_, overrides_.urlOpener.value_or("xdg-open")),
      browserWorkspace_(workspace_, executor_, chooseBrowser(overrides_, log_),
                        linuxSystemPaths(bundle_.bundlePath()).safariApp, &log_),
      browserExtension_(executor_, browserWorkspace_),
      standInSafariServices_(executor_, workspace_, files_.homeDirectory() + "/.veldway-platform/safari"),
      platform_(makePlatform(*this)),
      relocate_(platform_),
      volumeTools_(bundle_.bundlePath(), relocate_, platform_.paths, log_),
      helper_(platform_, relocate_),
      safari_(platform_),
      updaterDelegate_(platform_, helper_, safari_),
      window_(makeMainWindow()),
      application_(window_),
      loginItemsWindow_(serviceManagement_, executor_),
      updaterFactory_({installServices(), &executor_}),
      updateService_(overrides_.updateService ? overrides_.updateService(*this) : makeUpdateService()),
      updateWindows_(bundle_.resourcePath() + "/Veldway.svg"),
      updateController_({&executor_, &clock_, &defaults_, &bundle_, &log_}, *updateService_, updateWindows_),
      wizardView_(window_),
      viewController_(platform_, helper_, relocate_, wizardView_, wizardView_, application_),
      delegate_({
          [this] { helper_.ensureRegistered(); },
          [this] { relocate_.offerIfNeeded(); },
          [this] { safari_.reopenIfFlagged(); },
          &updaterFactory_,
          &updaterDelegate_,
      }) {
  relocate_.connect(helper_, application_);
  // A site the person just chose opens through our extension when it is
  // connected, so that the browser's routes name it before it loads.
  browserWorkspace_.setURLOpenerFirst(
      [this](const std::string& url) { return browserExtension_.openThroughExtension(url); });
  // Login Items is opened from the main thread and from background recoveries
  // alike; its window lives on the main loop.
  serviceManagement_.setLoginItemsOpener(
      [this] { executor_.post(Queue::Main, [this] { loginItemsWindow_.present(); }); });
  platform_.updaterFactory = &updaterFactory_;

  // The wizard fills the main window.
  wizardView_.setAppearanceHandlers([this] { viewController_.viewDidAppear(); },
                                    [this] { viewController_.viewWillDisappear(); });
  viewController_.viewDidLoad();
  addApplicationMenu();
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), &delegate_);

  // The browser's name and icon reach the page beside the state push, whose
  // fields stay as they are. A browser installed or removed meanwhile shows
  // within a few seconds.
  g_signal_connect(wizardView_.webView(), "load-changed", G_CALLBACK(onPageLoadChanged), this);
  g_timeout_add_seconds(kBrowserRecheckSeconds, onBrowserTick, this);
}

void VeldwayApp::onPageLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<VeldwayApp*>(self)->sendBrowserToPage(true);
}

gboolean VeldwayApp::onBrowserTick(gpointer self) {
  auto* app = static_cast<VeldwayApp*>(self);
  if (app->wizardView_.isVisible()) app->sendBrowserToPage(false);
  return G_SOURCE_CONTINUE;
}

void VeldwayApp::sendBrowserToPage(bool always) {
  const auto facts = overrides_.browserFacts ? overrides_.browserFacts() : browserFacts();
  const std::string script = browserScript(BrowserPage::describe(facts, bundle_.bundlePath()));
  if (!always && script == lastBrowserScript_) return;
  lastBrowserScript_ = script;
  wizardView_.evaluateJavaScript(script);
}

updater::InstallServices VeldwayApp::installServices() {
  return {&bundle_,
          &files_,
          &processes_,
          &processTable_,
          &application_,
          &log_,
          platform_.paths,
          VeldwayRelocate::signatureRequirement(
              bundle_.bundleIdentifier().value_or(VeldwayRelocate::kDefaultIdentifier))};
}

std::unique_ptr<updater::UpdateService> VeldwayApp::makeUpdateService() {
  // A release's feed and archives are issued under the system's CAs; a
  // private update server (or a test's) names its own CA here.
  const char* ca = std::getenv("VW_UPDATE_CA_FILE");
  AppcastUpdateService::Services services{installServices(), &executor_, /*feedURL=*/"",
                                          /*caFile=*/ca ? ca : "", /*systemVersion=*/""};
  return std::make_unique<AppcastUpdateService>(std::move(services), updaterDelegate_);
}

void VeldwayApp::addApplicationMenu() {
  GtkWidget* page = gtk_bin_get_child(GTK_BIN(window_));
  g_object_ref(page);
  gtk_container_remove(GTK_CONTAINER(window_), page);

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* check = gtk_menu_item_new_with_label("Check for Updates\u2026");
  g_signal_connect(check, "activate", G_CALLBACK(onCheckForUpdates), this);
  automaticChecksItem_ = gtk_check_menu_item_new_with_label("Check for Updates Automatically");
  g_signal_connect(automaticChecksItem_, "toggled", G_CALLBACK(onAutomaticChecksToggled), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), check);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), automaticChecksItem_);
  g_signal_connect(menu, "show", G_CALLBACK(onApplicationMenuShown), this);
  GtkWidget* top = gtk_menu_item_new_with_mnemonic("_Veldway");
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  GtkWidget* bar = gtk_menu_bar_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), page, TRUE, TRUE, 0);
  g_object_unref(page);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_widget_grab_focus(page);
}

void VeldwayApp::onCheckForUpdates(GtkMenuItem*, gpointer self) {
  static_cast<VeldwayApp*>(self)->updateController_.checkForUpdates();
}

void VeldwayApp::onAutomaticChecksToggled(GtkCheckMenuItem* item, gpointer data) {
  auto* self = static_cast<VeldwayApp*>(data);
  if (!self->updatingMenu_) self->updateController_.setAutomaticChecks(gtk_check_menu_item_get_active(item));
}

void VeldwayApp::onApplicationMenuShown(GtkWidget*, gpointer data) {
  // The switch shows the stored choice, which the question may have changed.
  auto* self = static_cast<VeldwayApp*>(data);
  self->updatingMenu_ = true;
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(self->automaticChecksItem_),
                                 self->updateController_.automaticChecksEnabled());
  gtk_widget_set_sensitive(self->automaticChecksItem_, self->updateController_.canCheck());
  self->updatingMenu_ = false;
}

Platform VeldwayApp::makePlatform(VeldwayApp& app) {
  Platform platform;
  platform.executor = &app.executor_;
  platform.clock = &app.clock_;
  platform.http = &app.http_;
  platform.defaults = &app.defaults_;
  platform.log = &app.log_;
  platform.bundle = &app.bundle_;
  platform.processes = &app.processes_;
  platform.processTable = &app.processTable_;
  platform.files = &app.files_;
  platform.serviceManagement = &app.serviceManagement_;
  platform.translocation = &app.translocation_;
  if (app.overrides_.standInBrowser) {
    platform.workspace = &app.workspace_;
    platform.safari = &app.standInSafariServices_;
  } else {
    platform.workspace = &app.browserWorkspace_;
    platform.safari = &app.browserExtension_;
  }
  platform.appleScript = &app.appleScript_;
  platform.paths = linuxSystemPaths(app.bundle_.bundlePath());
  return platform;
}

int VeldwayApp::launch(Overrides overrides, const std::function<void(VeldwayApp&)>& beforeRun) {
  auto instance = std::make_unique<SingleInstance>(LinuxFileSystem().homeDirectory() + "/.veldway");
  if (instance->role() == SingleInstance::Role::Secondary) {
    SystemLog log;
    // The running instance may be busy at launch (its relocation copies and
    // checks on the main thread), so give it time to answer.
    const auto request =
        overrides.checkForUpdates ? SingleInstance::Request::CheckForUpdates : SingleInstance::Request::Show;
    const auto error = instance->askPrimary(request, std::chrono::seconds(15));
    if (!error) {
      log.line(overrides.checkForUpdates ? "Veldway: already running; asked it to check for updates"
                                         : "Veldway: already running; showed its window");
      return 0;
    }
    if (instance->role() != SingleInstance::Role::Primary) {
      log.line(overrides.checkForUpdates
                   ? "Veldway: already running, but it could not be asked to check for updates: " + *error
                   : "Veldway: already running, but its window could not be shown: " + *error);
      return 1;
    }
    // The running copy was quitting as this launch began: take its place.
    log.line("Veldway: the running instance ended before it answered; starting in its place");
  }

  auto* app = new VeldwayApp(std::move(overrides));  // never deleted: run() ends the process
  if (instance->role() == SingleInstance::Role::Unavailable) {
    app->log_.line("Veldway: cannot tell whether Veldway already runs (" + instance->error() +
                   "); starting anyway");
  } else if (!instance->listen([app](SingleInstance::Request request) {
               if (request == SingleInstance::Request::CheckForUpdates)
                 app->updateController_.checkForUpdates();
               else
                 app->showWindow();
             })) {
    app->log_.line("Veldway: another launch will not be able to show this window: " + instance->error());
  }
  app->instance_ = std::move(instance);
  if (beforeRun) beforeRun(*app);
  app->run();
}

BrowserInfo VeldwayApp::describeBrowser() const {
  return vw::describeBrowser(browserExtension_, browserWorkspace_, bundle_.bundlePath());
}

std::optional<BrowserPage::Facts> VeldwayApp::browserFacts() const {
  const BrowserInfo info = describeBrowser();
  if (!info.found) return std::nullopt;
  BrowserPage::Facts facts;
  facts.name = info.name;
  facts.family = info.kind == "firefox" ? "firefox" : "chromium";
  facts.icon = info.iconPath.value_or(browserWorkspace_.browser()->icon);
  facts.extensionInstalled = info.extensionInstalled;
  facts.extensionOn = info.extensionOn;
  return facts;
}

void VeldwayApp::showWindow() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void VeldwayApp::run() {
  if (overrides_.runLaunchSequence) {
    // Browsers start the extension's hosts from this copy, wherever it lives
    // now: a moved copy rewrites the manifests when it is launched there.
    NativeHostManifests(bundle_.bundlePath(), files_.homeDirectory(),
                        NativeHostManifests::configHome(files_.homeDirectory()))
        .install(log_);
    delegate_.applicationDidFinishLaunching();
    // A copy that stays put gets its place in the applications menu.
    const std::string bundlePath = bundle_.bundlePath();
    if (relocate_.isStableInstall(bundlePath))
      DesktopEntry::install(DesktopEntry::dataHome(files_.homeDirectory()), bundlePath, log_);
    // A copy about to install itself elsewhere and quit is not a launch the
    // updater counts (nor one to check on a schedule): the installed copy's
    // first run is.
    if (!relocate_.needsRelocation(bundlePath)) updateController_.start();
  }
  gtk_widget_show_all(GTK_WIDGET(window_));
  if (overrides_.checkForUpdates) updateController_.checkForUpdates();
  if (!application_.terminateRequested()) gtk_main();
  exitProcess();
}

void VeldwayApp::exitProcess() {
  // A check or download still under way is abandoned: the service stops its
  // work and removes what it downloaded or unpacked beside the bundle, which
  // ending the process outright would leave there.
  updateService_.reset();
  // An unregister the update hook started must not be cut off. Bounded by
  // the service manager's own wait for a job to exit (20 s) plus a margin,
  // which stays inside the 30 s a relaunch waits for this process to end.
  if (!serviceManagement_.drain(std::chrono::seconds(25)))
    log_.line("Veldway: service management work still pending at exit; leaving anyway");
  volumeTools_.removeCopy();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace vw
