#include "helperd/state/provider_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "helperd/state/file_modes.h"
#include "helperd/state/provider_catalog.h"
#include "helperd/state/site_rules.h"
#include "helperd/state/state_store.h"

namespace vw::helperd {
namespace {

constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;
constexpr std::size_t kMaxEntries = 256;
// The members of an entry a request gives.
constexpr const char* kRequestMembers[] = {"id", "name", "cc", "proxy"};
// The members of an entry the helper writes; any other member is the person's own.
constexpr const char* kOwnMembers[] = {"id", "name", "cc", "proxy", "passwordIn"};

// The normalised id of a file entry, or empty when it has none usable.
template <typename Json>
std::string entryId(const Json& entry) {
  if (!entry.is_object()) return {};
  const auto id = entry.find("id");
  if (id == entry.end() || !id->is_string()) return {};
  return normalizeProviderId(id->template get_ref<const std::string&>()).value_or("");
}

}  // namespace

bool ProviderFile::validate(const nlohmann::json& entry, std::string& id, std::string& why) {
  if (!entry.is_object()) {
    why = "the provider must be a JSON object";
    return false;
  }
  for (const auto& [name, value] : entry.items()) {
    bool known = false;
    for (const char* own : kRequestMembers) known = known || name == own;
    if (!known) {
      why = "\"" + name.substr(0, 32) + "\" is not a member of a provider";
      return false;
    }
  }
  // "direct" is built in; an entry of that name would never be used.
  if (entryId(entry) == kDirectProviderId) {
    why = "\"direct\" is built in and cannot be changed";
    return false;
  }
  // The very rules the file's entries are read by, so that what is accepted
  // here is used after the next read.
  std::vector<std::string> problems;
  const auto parsed = ProviderCatalog::parse(nlohmann::json{{"providers", {entry}}}.dump(), problems);
  if (parsed.size() != 1 || !problems.empty()) {
    why = problems.empty() ? "the provider is not usable" : problems.front();
    constexpr std::string_view kPrefix = "entry 1";
    if (why.starts_with(kPrefix)) why = "the provider" + why.substr(kPrefix.size());
    return false;
  }
  id = parsed.front().id;
  return true;
}

bool ProviderFile::load(nlohmann::ordered_json& document, std::string& why) const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      document = nlohmann::ordered_json{{"providers", nlohmann::ordered_json::array()}};
      return true;
    }
    why = "cannot read " + path_.string() + ": " + ec.message();
    return false;
  }
  if (size > kMaxFileBytes) {
    why = path_.string() + " is larger than 1 MiB";
    return false;
  }
  std::ifstream in(path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    why = "cannot read " + path_.string();
    return false;
  }
  document = nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  // A file broken by hand is the person's to mend; writing over it would lose their work.
  if (document.is_discarded() || !document.is_object()) {
    why = path_.string() + " is not a JSON object; correct or remove it first";
    return false;
  }
  auto list = document.find("providers");
  if (list == document.end()) {
    document["providers"] = nlohmann::ordered_json::array();
  } else if (!list->is_array()) {
    why = "\"providers\" in " + path_.string() + " is not an array; correct it first";
    return false;
  }
  return true;
}

bool ProviderFile::save(const nlohmann::ordered_json& document, std::string& why) const {
  std::error_code ec;
  const auto folder = path_.parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    makeHelperFolder(folder);
  }
  std::string error;
  if (!FileStateStore::writeFileAtomically(path_, document.dump(2) + "\n", error)) {
    why = "cannot save " + path_.string() + ": " + error;
    return false;
  }
  return true;
}

bool ProviderFile::put(std::string_view id, const nlohmann::json& given, std::string& why) const {
  // In the order a person reads an entry, whatever order the request had.
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  for (const char* own : kOwnMembers) {
    if (given.contains(own)) entry[own] = nlohmann::ordered_json::parse(given[own].dump());
  }
  nlohmann::ordered_json document;
  if (!load(document, why)) return false;
  auto& list = document["providers"];
  bool placed = false;
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (auto& old : list) {
    if (entryId(old) != id) {
      kept.push_back(std::move(old));
      continue;
    }
    if (placed) continue;  // a repeated id was never used; it goes with the replaced one
    nlohmann::ordered_json merged = entry;
    for (const auto& [name, value] : old.items()) {
      if (!merged.contains(name) &&
          std::find(std::begin(kOwnMembers), std::end(kOwnMembers), name) == std::end(kOwnMembers))
        merged[name] = value;
    }
    kept.push_back(std::move(merged));
    placed = true;
  }
  if (!placed) {
    if (kept.size() >= kMaxEntries) {
      why = "there are 256 providers already; remove one first";
      return false;
    }
    kept.push_back(entry);
  }
  list = std::move(kept);
  return save(document, why);
}

bool ProviderFile::remove(std::string_view id, bool& found, std::string& why) const {
  found = false;
  nlohmann::ordered_json document;
  if (!load(document, why)) return false;
  auto& list = document["providers"];
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (auto& old : list) {
    if (entryId(old) == id) {
      found = true;
      continue;
    }
    kept.push_back(std::move(old));
  }
  if (!found) return true;  // nothing to write: the file stays as the person left it
  list = std::move(kept);
  return save(document, why);
}

}  // namespace vw::helperd
