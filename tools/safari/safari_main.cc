// Safari: stands in for the desktop platform's web browser in the Veldway
// bundle's Linux build. It is a bundle ("Safari.app", identifier
// "com.apple.Safari") whose executable does nothing but run until it is asked
// to quit, so that the application's "is the browser running", "launch it"
// and "quit it before an update" paths meet a real process.
//
// State, per user, under $HOME/.veldway-platform/safari:
//   ignore-quit    present when a polite quit (SIGTERM) arrives: it is ignored
//                  (only SIGKILL ends the process), like a browser that is
//                  busy or asks the user first;
//   browser.log    lines "start PID", "quit PID", "ignored-quit PID".
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr const char* kHelp =
    "usage: Safari [--help]\n"
    "\n"
    "Stands in for the web browser (bundle identifier com.apple.Safari) that the\n"
    "Veldway application launches, watches and quits. It opens no window: it\n"
    "runs until SIGTERM (a polite quit) or SIGKILL (a forced one).\n"
    "\n"
    "Per-user state in $HOME/.veldway-platform/safari:\n"
    "  ignore-quit   if this file exists, SIGTERM is ignored\n"
    "  browser.log   'start PID', 'quit PID' and 'ignored-quit PID' lines\n"
    "\n"
    "The browser's extension state and settings pane are the application's\n"
    "stand-in SafariServices (files in the same folder; see docs/wizard.md).\n";

fs::path stateDir() {
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".veldway-platform" / "safari";
}

void note(const std::string& event) {
  std::error_code ec;
  fs::create_directories(stateDir(), ec);
  std::ofstream(stateDir() / "browser.log", std::ios::app) << event << " " << getpid() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kHelp;
      return 0;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  note("start");
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGTERM) {
      std::error_code ec;
      if (fs::exists(stateDir() / "ignore-quit", ec)) {
        note("ignored-quit");
        continue;
      }
    }
    note("quit");
    return 0;
  }
}
