#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vw::helperd {

// What is wrong with who may read the helper's files: its folder (the
// state, the log, the relay's requests) must be its owner's alone, and the
// providers file, which may hold a provider's password, readable by no one
// else. One line per fault, for the status record's "problems"; nothing
// when all is well or a file is not there (yet).
//
// A folder the helper made itself (see makeHelperFolder) is its own to
// keep: found open to others, it is made 0700 again, and the line says so
// (once: the next check finds nothing). A folder the person made may be
// shared on purpose, and is only reported.
std::vector<std::string> fileModeProblems(const std::filesystem::path& stateDir,
                                          const std::filesystem::path& providersFile);

// Makes the helper's folder, 0700, when it is missing, and marks it as made
// by the helper (an empty file in it, kHelperFolderMark). True when the
// folder is there; otherwise false, with errno set.
bool makeHelperFolder(const std::filesystem::path& dir);

inline constexpr const char* kHelperFolderMark = ".made-by-veldwayd";

}  // namespace vw::helperd
