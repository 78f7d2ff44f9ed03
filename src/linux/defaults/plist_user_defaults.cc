/*
 * Keeps user defaults as a libplist dictionary cached in memory and tied to one file on disk. Each
 * public call takes mutex_, then refreshLocked compares the file's stat identity with seen_ and
 * reloads only when it differs. set and remove change the cached dictionary and saveLocked
 * rewrites the whole file through replaceFileAtomically. seen_ records which version of the file
 * the cache matches, so a file this process just wrote is not read back.
 */
#include "linux/defaults/plist_user_defaults.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "linux/files/atomic_file.h"
#include "linux/files/read_file.h"
#include "linux/plist/plist_json.h"

namespace vw {
namespace {

// The whole file, or an error text.
std::optional<std::string> readFile(const std::string& path, std::string* error) {
  int errorNumber = 0;
  auto data = readWholeFile(path, &errorNumber);
  // No file (or no folder for it) yet is simply no defaults yet.
  if (!data && errorNumber != ENOENT && errorNumber != ENOTDIR) *error = std::strerror(errorNumber);
  return data;
}

}  // namespace

bool PlistUserDefaults::FileVersion::operator==(const FileVersion& o) const {
  // Two missing files compare equal, as their zeroed fields all match.
  return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
}

PlistUserDefaults::PlistUserDefaults(std::string path, Log& log) : path_(std::move(path)), log_(log) {
  std::lock_guard lock(mutex_);
  refreshLocked();
}

PlistUserDefaults::~PlistUserDefaults() { plist_free(static_cast<plist_t>(root_)); }

PlistUserDefaults::FileVersion PlistUserDefaults::currentVersion() const {
  FileVersion v;
  struct stat st {};
  // When stat fails, the default version with exists false is returned.
  if (::stat(path_.c_str(), &st) != 0) return v;
  v.exists = true;
  v.device = st.st_dev;
  v.inode = st.st_ino;
  v.size = st.st_size;
  v.modified = st.st_mtim;
  return v;
}

void PlistUserDefaults::refreshLocked() const {
  const FileVersion now = currentVersion();
  // seen_ is empty until the first load, so the constructor's call always loads.
  if (seen_ && *seen_ == now) return;
  loadLocked();
}

void PlistUserDefaults::loadLocked() const {
  plist_free(static_cast<plist_t>(root_));
  root_ = nullptr;

  std::string error;
  // The version is taken before reading: a write landing in between leaves seen_ older than the
  // content, and the next refresh merely loads once more.
  const FileVersion version = currentVersion();
  std::optional<std::string> bytes = readFile(path_, &error);
  if (bytes) {
    plist_t parsed = static_cast<plist_t>(parsePlist(*bytes));
    if (parsed && plist_get_node_type(parsed) == PLIST_DICT) {
      root_ = parsed;
      seen_ = version;
      return;
    }
    plist_free(parsed);
    error = bytes->empty() ? "the file is empty" : "it is not a property list dictionary";
  }

  root_ = plist_new_dict();
  if (error.empty()) {  // no file yet
    seen_ = version;
    return;
  }
  // Renaming keeps the unreadable bytes for inspection and lets the next save write a fresh file
  // in their place.
  const std::string aside = path_ + ".corrupt";
  if (::rename(path_.c_str(), aside.c_str()) == 0) {
    log_.line("Veldway: user defaults at " + path_ + " could not be read (" + error + "); moved aside to " +
              aside);
  } else {
    log_.line("Veldway: user defaults at " + path_ + " could not be read (" + error +
              ") and could not be moved aside: " + std::strerror(errno));
  }
  // After a successful rename this records a missing file; after a failed rename it records the
  // unreadable file, so that file is not parsed and logged again until it changes.
  seen_ = currentVersion();
}

void PlistUserDefaults::saveLocked() {
  std::optional<std::string> error;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) {
    error = "could not create " + folder.string() + ": " + ec.message();
  } else {
    AfterRename after;
    after.warn = [this](const std::string& text) { log_.line("Veldway: user defaults: " + text); };
    // Mode 0600 keeps the file readable by its owner only.
    error = replaceFileAtomically(path_, plistToXml(root_), 0600, after);
  }
  if (error) {
    log_.line("Veldway: could not save user defaults: " + *error);
    return;  // keep seen_: the file on disk is still the one last read
  }
  seen_ = currentVersion();
}

std::optional<nlohmann::json> PlistUserDefaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return plistToJson(plist_dict_get_item(static_cast<plist_t>(root_), std::string(key).c_str()));
}

void PlistUserDefaults::set(std::string_view key, nlohmann::json value) {
  if (value.is_null()) {  // storing nothing removes the key, as on the platform
    remove(key);
    return;
  }
  // The value is converted before the lock is taken, so one that cannot be converted never reaches
  // the cache or the file.
  plist_t node = static_cast<plist_t>(jsonToPlist(value));
  if (!node) {
    log_.line("Veldway: user defaults value for " + std::string(key) + " is not a property list; not stored");
    return;
  }
  std::lock_guard lock(mutex_);
  refreshLocked();
  // The dictionary takes ownership of node and replaces any earlier value under the key.
  plist_dict_set_item(static_cast<plist_t>(root_), std::string(key).c_str(), node);
  saveLocked();
}

void PlistUserDefaults::remove(std::string_view key) {
  const std::string k(key);
  std::lock_guard lock(mutex_);
  refreshLocked();
  plist_t root = static_cast<plist_t>(root_);
  // Removing a key that is not there returns without writing the file.
  if (!plist_dict_get_item(root, k.c_str())) return;
  plist_dict_remove_item(root, k.c_str());
  saveLocked();
}

}  // namespace vw
