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

}  // namespace

std::vector<std::string> fileModeProblems(const std::filesystem::path& stateDir,
                                          const std::filesystem::path& providersFile) {
  std::vector<std::string> problems;
  struct stat st {};
  if (::stat(stateDir.c_str(), &st) == 0) {
    if (st.st_uid != ::geteuid()) {
      problems.push_back(stateDir.string() + " belongs to uid " + std::to_string(st.st_uid) +
                         ", not to this user");
    } else if ((st.st_mode & 077) != 0) {
      problems.push_back(stateDir.string() + " is open to other users (mode " + octal(st.st_mode) +
                         "); it should be 0700");
    }
  }
  if (::stat(providersFile.c_str(), &st) == 0) {
    if (st.st_uid != ::geteuid()) {
      problems.push_back(providersFile.string() + " belongs to uid " + std::to_string(st.st_uid) +
                         ", not to this user");
    } else if ((st.st_mode & 077) != 0) {
      problems.push_back(providersFile.string() + " can be read or changed by other users (mode " +
                         octal(st.st_mode) + "); it should be 0600");
    }
  }
  return problems;
}

}  // namespace vw::helperd
