#include "helperd/state/file_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vw::helperd {
namespace {

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What is wrong with `path`, if it exists: another owner, or any access for
// group or others (`open` says what such access allows, `should` the mode it
// wants).
void checkPrivate(const std::filesystem::path& path, const char* open, const char* should,
                  std::vector<std::string>& problems) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (st.st_uid != ::geteuid()) {
    problems.push_back(path.string() + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user");
  } else if ((st.st_mode & 077) != 0) {
    problems.push_back(path.string() + open + " (mode " + octal(st.st_mode) + "); it should be " + should);
  }
}

}  // namespace

// Whether the folder carries the helper's mark, made by this user.
bool madeByHelper(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat((dir / kHelperFolderMark).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == ::geteuid();
}

bool makeHelperFolder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return errno == EEXIST;
  // Made just now, so it is the helper's own to keep private.
  const int fd = ::open((dir / kHelperFolderMark).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return true;
}

std::vector<std::string> fileModeProblems(const std::filesystem::path& stateDir,
                                          const std::filesystem::path& providersFile) {
  std::vector<std::string> problems;
  struct stat st {};
  if (::stat(stateDir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
      madeByHelper(stateDir) && ::chmod(stateDir.c_str(), 0700) == 0) {
    problems.push_back(stateDir.string() + " was open to other users (mode " + octal(st.st_mode) +
                       "); the helper made this folder, so it made it 0700 again");
  }
  checkPrivate(stateDir, " is open to other users", "0700", problems);
  checkPrivate(providersFile, " can be read or changed by other users", "0600", problems);
  return problems;
}

}  // namespace vw::helperd
