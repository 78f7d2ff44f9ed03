#include "linux/process/proc_process_table.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "linux/process/utf8_repair.h"

namespace vw {

std::optional<std::string> ProcProcessTable::executablePath(int pid) const {
  if (pid <= 0) return std::nullopt;
  char buffer[4096];
  std::memset(buffer, 0, sizeof buffer);
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // One byte stays zero, so the text always ends inside the buffer.
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n < 1) return std::nullopt;
  std::string path(buffer, std::strlen(buffer));
  // The kernel marks an executable that was unlinked (an update replaced it)
  // by appending " (deleted)"; callers want the path it was started from.
  // A file really named that way still exists under its full name.
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat info;
  if (path.ends_with(kDeleted) && ::lstat(path.c_str(), &info) != 0)
    path.resize(path.size() - kDeleted.size());
  return repairUtf8(path);
}

void ProcProcessTable::sendSignal(int pid, int signal) {
  // kill() reads 0 and negative ids as whole process groups (-1: every
  // process we may signal); a process id from outside must never mean that.
  if (pid <= 0) return;
  ::kill(static_cast<pid_t>(pid), signal);
}

int ProcProcessTable::currentPid() const { return static_cast<int>(::getpid()); }

unsigned ProcProcessTable::currentUid() const { return static_cast<unsigned>(::getuid()); }

}  // namespace vw
