/*
 * Stands the located browser in for the application's browser identifier: its main processes are
 * merged into the running list, and quitting, launching and opening URLs for it are handled here,
 * while every other request goes to `applications_`. `processes_` exists only when `browser_`
 * does, so a pid confirmed by isBrowserProcess also means `browser_` is set. Launching builds its
 * argv with launchCommand and spawns it detached.
 */
#include "linux/desktop/browser_workspace.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "linux/desktop/detached_spawn.h"
#include "linux/desktop/x11_window_closer.h"

namespace vw {

BrowserWorkspace::BrowserWorkspace(Workspace& applications, Executor& executor,
                                   std::optional<LocatedBrowser> browser, std::string browserAppPath,
                                   Log* log, std::string procRoot)
    : applications_(applications),
      executor_(executor),
      browser_(std::move(browser)),
      processes_(browser_ ? std::optional<BrowserProcesses>(std::in_place, *browser_, std::move(procRoot))
                          : std::nullopt),
      browserAppPath_(std::move(browserAppPath)),
      log_(log) {}

std::vector<RunningApplication> BrowserWorkspace::runningApplications() {
  std::vector<RunningApplication> apps;
  for (auto& app : applications_.runningApplications())
    if (!app.bundleIdentifier || *app.bundleIdentifier != kBrowserIdentifier) apps.push_back(std::move(app));
  if (processes_)
    for (int pid : processes_->mainProcesses()) apps.push_back({pid, std::string(kBrowserIdentifier)});
  // The merged list is sorted so that it stays in ascending pid order.
  std::sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return apps;
}

bool BrowserWorkspace::isBrowserProcess(int pid) const {
  // Each call rescans /proc. A pid that is not one of this user's main browser processes, such as
  // a renderer, returns false and is handed to `applications_`.
  if (!processes_ || pid <= 0) return false;
  const auto mains = processes_->mainProcesses();
  return std::find(mains.begin(), mains.end(), pid) != mains.end();
}

void BrowserWorkspace::terminate(const RunningApplication& app) {
  if (!isBrowserProcess(app.pid)) {
    applications_.terminate(app);
    return;
  }
  // Firefox is sent SIGTERM only when no window of it was closed.
  if (browser_->kind == BrowserKind::Firefox && closeWindowsOfProcess(app.pid) > 0) return;
  ::kill(app.pid, SIGTERM);
}

void BrowserWorkspace::forceTerminate(const RunningApplication& app) {
  if (isBrowserProcess(app.pid)) {
    ::kill(app.pid, SIGKILL);
    return;
  }
  applications_.forceTerminate(app);
}

std::optional<std::string> BrowserWorkspace::launch(const std::optional<std::string>& url) {
  if (!browser_) return std::string(kNoBrowserError);
  const std::vector<std::string> argv = launchCommand(*browser_, url, ::geteuid() == 0);
  if (auto error = spawnDetached(argv)) return browser_->name + " could not be started: " + *error;
  return std::nullopt;
}

std::vector<std::string> BrowserWorkspace::launchCommand(const LocatedBrowser& browser,
                                                         const std::optional<std::string>& url, bool asRoot) {
  std::vector<std::string> argv = browser.command;
  // The flag goes at index 1, right after the program: as root, {"/usr/bin/chromium","--foo"} with
  // url "u" becomes {"/usr/bin/chromium","--no-sandbox","--foo","u"}.
  if (asRoot && browser.kind != BrowserKind::Firefox && !argv.empty() &&
      std::find(argv.begin(), argv.end(), "--no-sandbox") == argv.end())
    argv.insert(argv.begin() + 1, "--no-sandbox");
  if (url) argv.push_back(*url);
  return argv;
}

void BrowserWorkspace::openApplication(const std::string& path, bool activates,
                                       std::function<void(std::optional<std::string>)> completion) {
  if (path != browserAppPath_) {
    applications_.openApplication(path, activates, std::move(completion));
    return;
  }
  // The launch runs synchronously here, but the completion is posted to Queue::Default so that it
  // never runs inline.
  auto error = launch(std::nullopt);
  if (!completion) return;
  executor_.post(Queue::Default,
                 [completion = std::move(completion), error = std::move(error)] { completion(error); });
}

void BrowserWorkspace::openURL(const std::string& url) {
  if (!browser_) {
    applications_.openURL(url);
    return;
  }
  // When the opener returns true it has taken the URL, and the browser is not started.
  if (openFirst_ && openFirst_(url)) return;
  if (auto error = launch(url); error && log_) log_->line("Veldway: cannot open " + url + ": " + *error);
}

}  // namespace vw
