#include "linux/translocation/dl_translocation_lookup.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

namespace vw {
namespace {

// The stand-in's C form of the look-up: a malloc'd original path, or NULL.
using CreateOriginalPathFn = char* (*)(const char* translocatedPath, void* error);

constexpr const char* kSymbol = "SecTranslocateCreateOriginalPathForURL";

}  // namespace

std::optional<std::string> DlTranslocationLookup::originalPath(const std::string& libraryPath,
                                                               const std::string& translocatedPath) {
  // Opened on every call and never closed: the loader keeps one copy and
  // counts references, and the function stays valid for the process's life.
  void* library = ::dlopen(libraryPath.c_str(), RTLD_LAZY);
  if (library == nullptr) return std::nullopt;
  auto fn = reinterpret_cast<CreateOriginalPathFn>(::dlsym(library, kSymbol));
  if (fn == nullptr) return std::nullopt;

  std::unique_ptr<char, decltype(&std::free)> original(fn(translocatedPath.c_str(), nullptr), &std::free);
  if (!original || *original == '\0') return std::nullopt;
  return std::string(original.get());
}

}  // namespace vw
