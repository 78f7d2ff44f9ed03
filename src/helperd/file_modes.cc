#include "helperd/file_modes.h"

#include <sys/stat.h>
#include <unistd.h>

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

std::vector<std::string> fileModeProblems(const std::filesystem::path& stateDir,
                                          const std::filesystem::path& providersFile) {
  std::vector<std::string> problems;
  checkPrivate(stateDir, " is open to other users", "0700", problems);
  checkPrivate(providersFile, " can be read or changed by other users", "0600", problems);
  return problems;
}

}  // namespace vw::helperd
