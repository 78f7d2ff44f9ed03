#pragma once

#include <string_view>

namespace vw {

// Writes all of `bytes` to `fd`, in as many write() calls as the kernel
// needs, through interruptions. False when a write fails; how much went out
// before is then unknown to the caller.
bool writeAll(int fd, std::string_view bytes);

}  // namespace vw
