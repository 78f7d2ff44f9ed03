#pragma once

#include <optional>
#include <string>

namespace vw {

// The Security framework's translocation look-up, found at run time: the
// adapter opens `libraryPath` with dlopen (lazy) on every call, looks up
// "SecTranslocateCreateOriginalPathForURL" with dlsym and calls it.
class TranslocationLookup {
 public:
  virtual ~TranslocationLookup() = default;
  virtual std::optional<std::string> originalPath(const std::string& libraryPath,
                                                  const std::string& translocatedPath) = 0;
};

}  // namespace vw
