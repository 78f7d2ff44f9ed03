#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vw {

// Starts `argv` (argv[0] an absolute path, or a name looked up in PATH) as a
// process of its own: in a new session, with the standard streams on the null
// device and reaped by the system rather than by us, as a desktop launches
// applications. Returns an error text when it could not be started.
std::optional<std::string> spawnDetached(const std::vector<std::string>& argv);

}  // namespace vw
