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
std::vector<std::string> fileModeProblems(const std::filesystem::path& stateDir,
                                          const std::filesystem::path& providersFile);

}  // namespace vw::helperd
