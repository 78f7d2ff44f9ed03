#pragma once

#include <string>
#include <vector>

#include "linux/desktop/browser_locator.h"

namespace vw {

// This user's processes of one browser, read from /proc. A process is the
// browser's when it runs one of the browser's programs from one of its
// install folders (the real path in /proc/PID/exe): a program of the same
// name elsewhere, such as Google Chrome's or a test tool's "chrome", is not
// the located Chromium and is never quit or killed for it. Only the main
// process of each browser instance counts: renderers, zygotes, GPU and
// content processes (Chromium's "--type=...", Firefox's "-contentproc") are
// parts of it, and another user's browser is not ours to see or quit.
class BrowserProcesses {
 public:
  explicit BrowserProcesses(LocatedBrowser browser, std::string procRoot = "/proc", unsigned uid = ~0u);

  // Main processes, ascending process id.
  std::vector<int> mainProcesses() const;
  // This user's processes running a program named `programName` whose
  // parent is one of the browser's main processes: the native-messaging
  // hosts that instance started.
  std::vector<int> childrenNamed(const std::string& programName) const;

  const LocatedBrowser& browser() const { return browser_; }

 private:
  struct Process {
    int pid = 0;
    int parent = 0;
    std::string program;  // base name of /proc/PID/exe
    std::string folder;   // the folder of /proc/PID/exe
    std::vector<std::string> args;
  };
  std::vector<Process> scan() const;
  bool runsTheBrowser(const Process& p) const;
  bool isMain(const Process& p) const;
  std::vector<int> mainsIn(const std::vector<Process>& all) const;

  LocatedBrowser browser_;
  std::vector<std::string> names_;
  std::vector<std::string> folders_;
  std::string procRoot_;
  unsigned uid_;
};

}  // namespace vw
