#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "linux/desktop/browser_locator.h"
#include "linux/desktop/browser_processes.h"
#include "platform/executor.h"
#include "platform/log.h"
#include "platform/workspace.h"

namespace vw {

// The person's own browser in the place of the application's browser
// ("com.apple.Safari" at `browserAppPath`), over the other running
// applications of `applications`:
//
//  - runningApplications(): the browser's main processes of this user, with
//    that identifier (a bundle of the identifier, such as the windowless
//    stand-in, is left out: it is not the person's browser);
//  - openApplication(browserAppPath): starts the browser detached, as its
//    desktop entry does; while it runs, that brings it forward (a new window);
//  - terminate(): the browser's own graceful quit, which keeps its session:
//    SIGTERM for Chromium and Google Chrome (they save their session and
//    mark the exit as not a crash); for Firefox, which dies on SIGTERM
//    without saving, its windows are closed as a window manager would, and
//    SIGTERM only when it shows none on the X display;
//  - forceTerminate(): SIGKILL;
//  - openURL(): in that browser (a failure to start it is logged), through
//    the URL opener set first when there is one and it takes the URL.
//
// With no browser located, the browser never runs, opening it fails with a
// message naming the supported browsers, and URLs go to `applications`.
// Everything else is passed on. Thread-safe.
class BrowserWorkspace final : public Workspace {
 public:
  BrowserWorkspace(Workspace& applications, Executor& executor, std::optional<LocatedBrowser> browser,
                   std::string browserAppPath, Log* log = nullptr, std::string procRoot = "/proc");

  // Workspace:
  std::vector<RunningApplication> runningApplications() override;
  void terminate(const RunningApplication& app) override;
  void forceTerminate(const RunningApplication& app) override;
  void openApplication(const std::string& path, bool activates,
                       std::function<void(std::optional<std::string>)> completion) override;
  void openURL(const std::string& url) override;
  using Workspace::runningApplications;

  // Starts the browser with `url` (none: just the browser). An error text
  // when it could not be started or there is no browser.
  std::optional<std::string> launch(const std::optional<std::string>& url);

  // Set once at start-up, before any URL is opened: a way to open URLs that
  // the browser's routes see first (our extension); it returns false when it
  // cannot, and the browser is then started with the URL.
  void setURLOpenerFirst(std::function<bool(const std::string& url)> opener) {
    openFirst_ = std::move(opener);
  }

  // The command that starts `browser` with `url`. Chromium and Chrome refuse
  // to run as root without --no-sandbox, so for `asRoot` it is added (they
  // then show their own warning bar); Firefox needs nothing.
  static std::vector<std::string> launchCommand(const LocatedBrowser& browser,
                                                const std::optional<std::string>& url, bool asRoot);

  const std::optional<LocatedBrowser>& browser() const { return browser_; }
  const BrowserProcesses* processes() const { return processes_ ? &*processes_ : nullptr; }

  static constexpr const char* kBrowserIdentifier = "com.apple.Safari";
  static constexpr const char* kNoBrowserError =
      "No supported web browser is installed: Veldway works with Chromium, Google Chrome or Firefox.";

 private:
  bool isBrowserProcess(int pid) const;

  Workspace& applications_;
  Executor& executor_;
  const std::optional<LocatedBrowser> browser_;
  const std::optional<BrowserProcesses> processes_;
  const std::string browserAppPath_;
  Log* const log_;
  std::function<bool(const std::string&)> openFirst_;
};

}  // namespace vw
