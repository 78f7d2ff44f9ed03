#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vw::helperd {

// Changes to ~/.veldway/providers.json made for the control interface, as a
// careful person with an editor would make them: the file is read afresh,
// only the entry with the given id is touched, and every other entry (even
// one the helper cannot use) and every member the helper does not know stay
// as they were. Writes are atomic (temp file, fsync, rename) and leave the
// file 0600, since it may hold passwords. These block on the disk: call them
// off the event thread.
class ProviderFile {
 public:
  explicit ProviderFile(std::filesystem::path path) : path_(std::move(path)) {}

  // Checks `entry` ({"id","name","cc","proxy"}) by the rules of the file's
  // entries; on success `id` is its normalised id. Otherwise false, with why.
  static bool validate(const nlohmann::json& entry, std::string& id, std::string& why);

  // Puts `entry` (already validated, with id `id`; the helper may add
  // "passwordIn") in place of the entry
  // with that id -- keeping that entry's members the helper does not know --
  // or appends it. False, with why, when the file cannot be read as a
  // providers file or cannot be written; it is then left as it was.
  bool put(std::string_view id, const nlohmann::json& entry, std::string& why) const;
  // Removes every entry with id `id`; `found` says whether there was one.
  bool remove(std::string_view id, bool& found, std::string& why) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  // The file keeps its members in the person's order.
  bool load(nlohmann::ordered_json& document, std::string& why) const;
  bool save(const nlohmann::ordered_json& document, std::string& why) const;

  std::filesystem::path path_;
};

}  // namespace vw::helperd
