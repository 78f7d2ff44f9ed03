// Restarting from the installed copy: a small shell outlives this process,
// waits for it to exit and then opens the new copy as a new instance.
#include <string_view>

#include "core/relocate/veldway_relocate.h"

namespace vw {
namespace {

// Characters that need no quoting in a shell word.
bool isPlainShellWord(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' ||
                       c == '@' || c == '%';
    if (!plain) return false;
  }
  return true;
}

std::string shellQuoted(std::string_view word) {
  if (isPlainShellWord(word)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::string VeldwayRelocate::relaunchScript(const std::string& openTool) {
  // At most 300 polls of 0.1 s: after 30 s the new copy opens anyway.
  return "i=0; while /bin/kill -0 \"$1\" 2>/dev/null && [ $i -lt 300 ]; do /bin/sleep 0.1; "
         "i=$((i+1)); done; exec " +
         shellQuoted(openTool) + " -n \"$2\"";
}

void VeldwayRelocate::relaunch(const std::string& bundlePath) {
  requireConnected("relaunch");
  SpawnOptions options;
  options.executable = platform_.paths.sh;
  options.args = {"-c", relaunchScript(platform_.paths.open), "sh",
                  std::to_string(platform_.processTable->currentPid()), bundlePath};
  options.in = Stdio::null();
  options.out = Stdio::null();
  options.err = Stdio::null();
  // The shell must outlive us, also when our process group is signalled.
  options.detached = true;
  // A shell that does not start only means no automatic reopening.
  platform_.processes->spawn(options);
  application_->terminate();
}

}  // namespace vw
