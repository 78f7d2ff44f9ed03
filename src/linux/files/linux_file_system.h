#pragma once

#include <functional>

#include "platform/file_system.h"
#include "platform/log.h"

namespace vw {

// Files on std::filesystem and POSIX. Platform extended attribute names map
// to Linux user attributes: "com.apple.quarantine" is
// "user.com.apple.quarantine".
//
// Behaviour the core relies on, as on the platform:
//  - copyItem() and moveItem() fail when something exists at the target;
//  - copyItem() copies folders recursively, keeps symbolic links as links and
//    keeps permissions and extended attributes;
//  - moveItem() is a rename; only across file systems (EXDEV) it copies and
//    then removes the original;
//  - exchangeItems() is renameat2(RENAME_EXCHANGE): atomic, or an error and
//    nothing moved;
//  - removeItem() fails when nothing is there;
//  - createFileIfMissing() is one open(O_CREAT | O_APPEND), never O_TRUNC,
//    with mode 0600; createPrivateDirectory() makes its folder with 0700;
//  - writeFileAtomically() succeeds once the rename has put the new contents
//    in place; a folder that then cannot be synced is a line in `log`.
class LinuxFileSystem final : public FileSystem {
 public:
  // `log` may be null (warnings then go to standard error). `syncFolder`
  // replaces fsync on the folder after a rename; for tests.
  explicit LinuxFileSystem(Log* log = nullptr, std::function<int(int)> syncFolder = {});

  // FileSystem:
  std::string homeDirectory() const override;
  bool exists(const std::string& path) const override;
  bool isExecutable(const std::string& path) const override;
  bool isWritableDirectory(const std::string& path) const override;
  FsError createDirectories(const std::string& path) override;
  FsError createPrivateDirectory(const std::string& path) override;
  FsError createFileIfMissing(const std::string& path) override;
  FsError writeFileAtomically(const std::string& path, const std::string& data) override;
  FsError removeItem(const std::string& path) override;
  FsError copyItem(const std::string& from, const std::string& to) override;
  FsError moveItem(const std::string& from, const std::string& to) override;
  FsError exchangeItems(const std::string& a, const std::string& b) override;
  std::string resolvingSymlinks(const std::string& path) const override;
  long extendedAttributeSize(const std::string& path, const std::string& name) const override;

  // The Linux attribute name for a platform attribute name.
  static std::string linuxAttributeName(const std::string& name) { return "user." + name; }

 private:
  Log* log_;
  std::function<int(int)> syncFolder_;
};

}  // namespace vw
