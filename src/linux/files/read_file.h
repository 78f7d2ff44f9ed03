#pragma once

#include <optional>
#include <string>

namespace vw {

// The whole contents of the file at `path`, or absent when it cannot be
// opened or read; then `errorNumber`, when given, holds the errno. Never
// throws: a /proc file whose process ends while it is read is simply gone,
// where a stream's buffer would throw from inside an iterator.
std::optional<std::string> readWholeFile(const std::string& path, int* errorNumber = nullptr);

}  // namespace vw
