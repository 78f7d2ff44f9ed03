#pragma once

#include <optional>
#include <string>

#include "platform/translocation.h"

namespace vw {

// Finds a translocated bundle's original location through the Security
// library's look-up function, loaded at run time exactly as the product does
// it: dlopen(libraryPath, RTLD_LAZY) on every call, the handle never closed,
// the function found by name with dlsym and never linked. On Linux the
// library is the stand-in libvwsecurity.so, whose function takes and returns
// C strings (the returned string is the caller's to free).
//
// Absent when the library does not load, lacks the function, or the function
// returns NULL (or an empty path). Safe on any thread: dlopen and dlsym are.
class DlTranslocationLookup final : public TranslocationLookup {
 public:
  // TranslocationLookup:
  std::optional<std::string> originalPath(const std::string& libraryPath,
                                          const std::string& translocatedPath) override;
};

}  // namespace vw
