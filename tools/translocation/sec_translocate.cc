// The stand-in Security library's one export. Only this symbol is visible;
// everything else in the library is hidden so it cannot clash with the
// loading process.
#include "translocation/sec_translocate.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "translocation/translocation_table.h"

extern "C" __attribute__((visibility("default"))) char* SecTranslocateCreateOriginalPathForURL(
    const char* translocatedPath, void* /*error*/) {
  if (translocatedPath == nullptr) return nullptr;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return nullptr;
  try {
    std::ifstream in(std::string(home) + "/" + vw::translocation::kTablePath, std::ios::binary);
    if (!in) return nullptr;
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto original = vw::translocation::originalPathFor(table, translocatedPath);
    if (!original) return nullptr;
    return ::strdup(original->c_str());
  } catch (...) {
    // Nothing may cross the C boundary; out of memory reads as "unknown".
    return nullptr;
  }
}
