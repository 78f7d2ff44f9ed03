#pragma once

#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/user_defaults.h"

namespace vw {

// The application's user defaults in an XML property list (the composition
// root passes $HOME/Library/Preferences/dev.quillfern.Veldway.plist).
//
// Values are cached in memory under one lock. Every set() or remove() writes
// the whole list atomically and durably before it returns (temporary file,
// fsync, rename, fsync of the folder), so a crash or kill leaves either the
// old or the new file. When the file changed on disk since it was last read
// or written (another process wrote it), it is read again first, so a write
// here does not undo what another copy of the application stored.
//
// A write that fails is logged and the value is still kept in memory. A file
// that cannot be read or parsed is moved aside to "<path>.corrupt", logged,
// and the defaults start out empty. Values the core cannot hold (dates, data)
// are kept in the file untouched and read as absent.
class PlistUserDefaults final : public UserDefaults {
 public:
  PlistUserDefaults(std::string path, Log& log);
  ~PlistUserDefaults() override;
  PlistUserDefaults(const PlistUserDefaults&) = delete;
  PlistUserDefaults& operator=(const PlistUserDefaults&) = delete;

  // UserDefaults:
  std::optional<nlohmann::json> object(std::string_view key) const override;
  void set(std::string_view key, nlohmann::json value) override;
  void remove(std::string_view key) override;

 private:
  // What identifies one version of the file on disk: a replaced file is a new
  // inode, an edited one has a new size or modification time.
  struct FileVersion {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileVersion& other) const;
  };
  FileVersion currentVersion() const;
  void refreshLocked() const;
  void loadLocked() const;
  void saveLocked();

  const std::string path_;
  Log& log_;
  mutable std::mutex mutex_;
  mutable void* root_ = nullptr;  // plist dictionary
  mutable std::optional<FileVersion> seen_;
};

}  // namespace vw
