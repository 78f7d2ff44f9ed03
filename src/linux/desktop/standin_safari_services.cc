/*
 * Emulates the browser's extension services with marker files under a state folder.
 * getExtensionState answers from whether enabled/IDENTIFIER exists. showPreferencesForExtension
 * runs showPreferences, which checks the failure marker and whether the browser is running,
 * appends to the log and may mark the extension enabled. Both public calls deliver their answer
 * through the executor on Queue::Default rather than inline. The files are the only shared state,
 * so other processes can change an outcome between calls.
 */
#include "linux/desktop/standin_safari_services.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

namespace vw {
namespace {

namespace fs = std::filesystem;

// Writers of the state files are other processes too; a process-wide lock
// only keeps our own appends whole.
std::mutex& appendMutex() {
  // A function-local static is built once, on first use, so every caller shares one mutex without
  // depending on global initialisation order.
  static std::mutex m;
  return m;
}

bool present(const fs::path& p) {
  std::error_code ec;
  // The error_code overload keeps a permission or I/O error from throwing; such a path counts as
  // absent.
  return fs::exists(p, ec);
}

// An identifier that could leave the state folder is never enabled.
bool safeName(const std::string& identifier) {
  // Rejects an empty name, the folder itself or its parent, any separator, and a NUL that would
  // cut the path short at the system call; "../x" fails on its slash.
  return !identifier.empty() && identifier != "." && identifier != ".." &&
         identifier.find('/') == std::string::npos && identifier.find('\0') == std::string::npos;
}

}  // namespace

StandInSafariServices::StandInSafariServices(Executor& executor, Workspace& workspace, std::string stateDir)
    : executor_(executor), workspace_(workspace), stateDir_(std::move(stateDir)) {}

void StandInSafariServices::getExtensionState(const std::string& identifier,
                                              std::function<void(std::optional<bool>)> completion) {
  std::optional<bool> state;
  // With fail-state present the optional stays empty, which is the failure answer; otherwise it
  // holds true or false.
  if (!present(fs::path(stateDir_) / "fail-state")) {
    state = safeName(identifier) && present(fs::path(stateDir_) / "enabled" / identifier);
  }
  // The state is read before posting, so the completion sees the files as they were at the call,
  // not when the task runs.
  executor_.post(Queue::Default, [completion = std::move(completion), state] { completion(state); });
}

std::optional<std::string> StandInSafariServices::showPreferences(const std::string& identifier) {
  const fs::path dir(stateDir_);
  if (present(dir / "fail-preferences")) {
    std::ifstream in(dir / "fail-preferences");
    std::string line;
    std::getline(in, line);
    // An empty first line, or a file that cannot be read, falls back to the default text.
    return line.empty() ? std::string("The extension's preferences could not be shown.") : line;
  }
  // Checked after the failure marker, so fail-preferences wins even while the browser is not
  // running.
  if (workspace_.runningApplications(kBrowserIdentifier).empty()) {
    return std::string("Safari is not running.");
  }
  if (!safeName(identifier)) return std::string("No extension with that identifier.");
  std::error_code ec;
  // The error is ignored; if the folder cannot be made, the log write below quietly produces
  // nothing.
  fs::create_directories(dir, ec);
  {
    std::lock_guard lock(appendMutex());
    std::ofstream log(dir / "preferences.log", std::ios::app);
    log << "show-preferences " << identifier << "\n";
  }
  if (present(dir / "enable-on-preferences")) {
    fs::create_directories(dir / "enabled", ec);
    // Opening and flushing a stream leaves an empty file, and its existence is all that
    // getExtensionState reads.
    std::ofstream(dir / "enabled" / identifier).flush();
  }
  return std::nullopt;
}

void StandInSafariServices::showPreferencesForExtension(
    const std::string& identifier, std::function<void(std::optional<std::string>)> completion) {
  // `this` is captured as a raw pointer, so the object must outlive every posted task; identifier
  // is copied because the caller's string may be gone when the task runs.
  executor_.post(Queue::Default, [this, identifier, completion = std::move(completion)] {
    completion(showPreferences(identifier));
  });
}

}  // namespace vw
