// launchctl: the stand-in for the platform's launchctl, over vw-launchd.

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "launchd/client.h"
#include "launchd/paths.h"
#include "launchd/protocol.h"
#include "launchd/service_target.h"
#include "linux/servicemanagement/login_start.h"

namespace {

using vw::launchd::Client;
using vw::launchd::Reply;

constexpr const char* kUsage =
    R"(Usage: launchctl <subcommand> ...

Stands in for /bin/launchctl of the desktop platform Veldway was designed for,
over the per-user service manager vw-launchd (started on demand). Only the
user's GUI domain is served, and only for the calling user.

  bootstrap gui/UID PATH...     load the jobs of these property lists
  bootout gui/UID/LABEL         stop and unload a job
  bootout gui/UID PATH...       stop and unload the jobs these lists name
  print gui/UID/LABEL           describe a loaded job
  print gui/UID                 list the loaded jobs
  help                          show this text

A property list in ~/Library/LaunchAgents is loaded again at every login:
while there is one (or an enabled login item), the desktop starts the
service manager at login through an XDG autostart entry, which bootstrap
and bootout keep up to date.

Exit status: 0 on success; 5 when a bootstrap fails or the job is already
loaded; 113 when the service is not loaded; 1 for another user's domain;
64 for usage errors.
)";

// Prints an optional problem line before the usage text on standard error, then returns the usage
// status 64, so callers can return its result directly.
int usage(const std::string& problem = {}) {
  if (!problem.empty()) std::cerr << problem << "\n";
  std::cerr << kUsage;
  return vw::launchd::kExitUsage;
}

// Relays a reply, whether from the daemon or built here: out goes to standard output, err to
// standard error, and rc becomes the exit status.
int finish(const Reply& reply) {
  std::cout << reply.out;
  std::cerr << reply.err;
  return reply.rc;
}

// The request names the file by an absolute, normalised path that does not depend on this
// process's working directory; from /home/u, "./a/../b.plist" becomes "/home/u/b.plist". When
// absolute() fails, the path is passed on unchanged.
std::string absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// Whether the desktop starts the service manager at login follows what the
// home holds now; the exit status stays the request's own.
void updateLoginStart() {
  std::string error;
  // The daemon is the vw-launchd beside this executable, the same one the Client in main starts; a
  // failure here is only reported.
  if (!vw::LoginStart::update(vw::launchd::homeDirectory(),
                              vw::launchd::executableDirectory() + "/vw-launchd", &error))
    std::cerr << "launchctl: " << error << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& verb = args[0];
  if (verb == "help" || verb == "--help" || verb == "-h") {
    std::cout << kUsage;
    return 0;
  }
  // Subcommands are checked before the argument count, so "launchctl frobnicate" names the bad
  // word while a bare "launchctl print" gets the plain usage text.
  if (verb != "bootstrap" && verb != "bootout" && verb != "print")
    return usage("Unrecognized subcommand: " + verb);
  if (args.size() < 2) return usage();

  auto target = vw::launchd::parseServiceTarget(args[1]);
  if (!target) return usage("Unrecognized target specifier.");
  const std::string capitalised = verb == "bootstrap" ? "Bootstrap"
                                  : verb == "bootout" ? "Boot-out"
                                                      : "Print";
  // Only the caller's own domain is served: "gui/0" given by user 501 fails here with status 1,
  // before any daemon is contacted or started.
  if (target->uid != ::getuid()) {
    std::cerr << capitalised << " failed: 1: Operation not permitted\n"
              << "Domain " << target->domain() << " belongs to another user.\n";
    return vw::launchd::kExitNotPermitted;
  }
  std::vector<std::string> paths(args.begin() + 2, args.end());

  Client client(vw::launchd::StatePaths(vw::launchd::homeDirectory()),
                vw::launchd::executableDirectory() + "/vw-launchd");
  std::string error;

  if (verb == "bootstrap") {
    // bootstrap takes only the domain form and at least one property list; "gui/501/LABEL" or a
    // missing path is a usage error.
    if (!target->label.empty() || paths.empty()) return usage("Usage: launchctl bootstrap gui/UID PATH...");
    int rc = 0;
    // Each list is sent in its own request; a call that gets no reply at all returns status 5 at
    // once, so later paths are not sent.
    for (const auto& path : paths) {
      auto reply = client.call({{"op", "bootstrap"}, {"plist", absolute(path)}, {"domain", target->domain()}},
                               Client::Start::IfNeeded, &error);
      if (!reply) {
        std::cerr << "Bootstrap failed: 5: Input/output error\n" << error << "\n";
        return vw::launchd::kExitIoError;
      }
      int one = finish(*reply);
      // The first non-zero status is kept: replies of 0, 5 and 113 give 5.
      if (rc == 0) rc = one;
    }
    // Runs whatever the replies' statuses were, so the login start follows the home even when some
    // lists failed.
    updateLoginStart();
    return rc;
  }

  if (verb == "bootout") {
    std::vector<nlohmann::json> requests;
    // A label target is stopped by label and takes no paths; the domain form needs paths and sends
    // one request per list.
    if (!target->label.empty()) {
      if (!paths.empty()) return usage("Usage: launchctl bootout gui/UID/LABEL");
      requests.push_back({{"op", "bootout"}, {"label", target->label}});
    } else {
      if (paths.empty()) return usage("Usage: launchctl bootout gui/UID/LABEL | gui/UID PATH...");
      for (const auto& path : paths) requests.push_back({{"op", "bootout"}, {"plist", absolute(path)}});
    }
    int rc = 0;
    for (const auto& request : requests) {
      // Nothing to stop when the manager is not running: no reason to start it.
      auto reply = client.call(request, Client::Start::Never, &error, Client::kStopLimit);
      // Without a reply, a manager that is running gives status 5 with the client's error; when
      // none is running the job cannot be loaded, so status 113 is reported.
      int one = reply ? finish(*reply)
                : client.running()
                    ? finish(Reply{vw::launchd::kExitIoError, "", "Boot-out failed: " + error + "\n"})
                    : finish(Reply{vw::launchd::kExitNoSuchService, "",
                                   "Boot-out failed: 113: Could not find specified service\n"});
      if (rc == 0) rc = one;
    }
    updateLoginStart();
    return rc;
  }

  // print
  if (!paths.empty()) return usage("Usage: launchctl print gui/UID[/LABEL]");
  // When the list call gets no reply, the domain is printed with an empty services block and
  // status 0, e.g. "gui/501 = {" with an empty tab-indented services entry.
  if (target->label.empty()) {
    auto reply = client.call({{"op", "list"}, {"domain", target->domain()}}, Client::Start::Never, &error);
    if (!reply) return finish(Reply{0, target->domain() + " = {\n\tservices = {\n\t}\n}\n", ""});
    return finish(*reply);
  }
  auto reply = client.call({{"op", "print"}, {"label", target->label}, {"domain", target->domain()}},
                           Client::Start::Never, &error);
  // Any print call without a reply, including when no manager is running, gives status 113 naming
  // the label and the caller's uid.
  if (!reply) {
    return finish(Reply{vw::launchd::kExitNoSuchService, "",
                        "Could not find service \"" + target->label +
                            "\" in domain for user gui: " + std::to_string(target->uid) + "\n"});
  }
  return finish(*reply);
}
