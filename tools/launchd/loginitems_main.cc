// vw-loginitems: the user's side of login items (what System Settings offers).

#include <iostream>
#include <string>
#include <vector>

#include "launchd/paths.h"
#include "linux/servicemanagement/login_items.h"

namespace {

constexpr const char* kUsage =
    R"(Usage: vw-loginitems <command> ...

Stands in for the Login Items pane of the desktop platform's System Settings,
where the user approves background items (the application shows the same as
a window): it approves or turns off login-item agents that applications
registered through the login-item agent service, and sets whether new
registrations need approval.
State: $HOME/.veldway-platform/loginitems/.

  list                         the registered items and their states
  approve [NAME...]            approve these items (default: every item that
                               waits for approval) and start them
  disable NAME...              turn these items off: they stop, and wait for
                               approval again however they are registered
  require-approval on|off      whether new registrations wait for approval
  opened                       how often Login Items was opened
  help                         show this text

Exit status: 0 on success, 1 when an item could not be changed, 64 for
usage errors.
)";

// Anything not matched in main, such as "list extra" or "require-approval maybe", ends here with
// status 64.
int usage() {
  std::cerr << kUsage;
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string home = vw::launchd::homeDirectory();
  // Built before the command is read, so even help constructs it with the home and the vw-launchd
  // beside this executable.
  vw::LoginItems items(home, vw::launchd::executableDirectory() + "/vw-launchd");
  const std::string& command = args[0];

  if (command == "help" || command == "--help" || command == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "list" && args.size() == 1) {
    // One tab-separated line per record: plist name, label, state, bundle path; any state other
    // than Enabled prints as "requires approval".
    for (const auto& record : items.registry().all()) {
      std::cout << record.plistName << "\t" << record.label << "\t"
                << (record.state == vw::LoginItemRecord::State::Enabled ? "enabled" : "requires approval")
                << "\t" << record.bundlePath << "\n";
    }
    return 0;
  }
  if (command == "approve") {
    std::vector<std::string> names(args.begin() + 1, args.end());
    // With no names given, every record waiting for approval is approved; when none waits, the
    // loop is empty and the status is 0.
    if (names.empty()) {
      for (const auto& record : items.registry().all()) {
        if (record.state == vw::LoginItemRecord::State::RequiresApproval) names.push_back(record.plistName);
      }
    }
    int rc = 0;
    // A failing name is reported and sets status 1, but the remaining names are still tried.
    for (const auto& name : names) {
      if (auto error = items.approve(name)) {
        std::cerr << "vw-loginitems: " << *error << "\n";
        rc = 1;
      }
    }
    return rc;
  }
  if (command == "disable" && args.size() > 1) {
    int rc = 0;
    // Works as approve does: each name is tried, and any failure gives 1; the check above requires
    // at least one name.
    for (size_t i = 1; i < args.size(); ++i) {
      if (auto error = items.disable(args[i])) {
        std::cerr << "vw-loginitems: " << *error << "\n";
        rc = 1;
      }
    }
    return rc;
  }
  if (command == "require-approval" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
    // Only "on" or "off" reach here, and "on" makes new registrations wait for approval; on
    // failure the registry's directory is named.
    if (!items.registry().setApprovalRequired(args[1] == "on")) {
      std::cerr << "vw-loginitems: cannot change " << items.registry().dir() << "\n";
      return 1;
    }
    return 0;
  }
  if (command == "opened" && args.size() == 1) {
    // Prints the path of the registry's opened log, not a count.
    std::cout << items.registry().openedLogPath() << "\n";
    return 0;
  }
  return usage();
}
