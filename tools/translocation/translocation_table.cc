/*
 * Maps a translocated path back to its original by finding the longest table entry that equals the
 * query or is a parent folder of it, then appending the rest of the query to that entry's
 * original.
 */
#include "translocation/translocation_table.h"

#include <nlohmann/json.hpp>

namespace vw::translocation {
namespace {

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::optional<std::string> originalPathFor(const std::string& tableJson,
                                           const std::string& translocatedPath) {
  // Parsing does not throw: malformed text gives a non-object value and so no result.
  const nlohmann::json table = nlohmann::json::parse(tableJson, nullptr, /*allow_exceptions=*/false);
  if (!table.is_object()) return std::nullopt;
  const std::string query = withoutTrailingSlashes(translocatedPath);
  if (query.empty()) return std::nullopt;

  std::size_t bestLength = 0;
  std::optional<std::string> best;
  for (const auto& [key, value] : table.items()) {
    if (!value.is_string()) continue;
    const std::string translocated = withoutTrailingSlashes(key);
    const std::string original = withoutTrailingSlashes(value.get<std::string>());
    // Only absolute bundle paths are entries; "/" would swallow every query.
    if (translocated.size() < 2 || translocated[0] != '/' || original.empty()) continue;
    // Only a strictly longer entry replaces the best so far, so of entries that are equal after
    // trimming, such as "/a" and "/a/", the first visited wins.
    if (translocated.size() <= bestLength) continue;
    if (query == translocated) {
      best = original;
    } else if (query.size() > translocated.size() &&
               query.compare(0, translocated.size(), translocated) == 0 &&
               query[translocated.size()] == '/') {
      best = original + query.substr(translocated.size());
    } else {
      continue;
    }
    bestLength = translocated.size();
  }
  return best;
}

}  // namespace vw::translocation
