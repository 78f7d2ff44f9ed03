#pragma once

#include <optional>
#include <string>

namespace vw::translocation {

// The user's table of translocated bundles, relative to the home folder.
inline constexpr const char* kTablePath = ".veldway-platform/translocation.json";

// Looks `translocatedPath` up in the table text `tableJson` (an object of
// translocated path -> original path). A path equal to an entry gives that
// entry's original; a path inside a translocated bundle gives the same place
// inside the original. The longest matching entry wins; trailing slashes do
// not matter. Nothing when the text is not a table or no entry matches.
std::optional<std::string> originalPathFor(const std::string& tableJson, const std::string& translocatedPath);

}  // namespace vw::translocation
