#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace vw::test {

// A file system held in memory: folders, files with their contents and an
// executable flag, symbolic links (resolved by path prefix), extended
// attribute sizes, and failures injected per path. Paths are absolute and
// taken literally. The root folder always exists. Thread-safe.
class MemoryFileSystem : public FileSystem {
 public:
  explicit MemoryFileSystem(std::string home = "/Users/tester");

  void setHome(std::string home);
  // Creates the parent folders too.
  void addFile(const std::string& path, std::string contents = {}, bool executable = false);
  void addDirectory(const std::string& path);
  // `path` (and everything below it) resolves to `target`.
  void addSymlink(const std::string& path, const std::string& target);
  // Entries can no longer be created in the folder `path` (as a folder
  // owned by someone else, or on a read-only mount). Only
  // isWritableDirectory() reports it.
  void setReadOnly(const std::string& path);
  void setExtendedAttributeSize(const std::string& path, const std::string& name, long size);

  // Operations on `path` fail with `error` from now on.
  void failCreateDirectories(const std::string& path, std::string error);
  void failCreateFile(const std::string& path, std::string error);
  void failWrite(const std::string& path, std::string error);

  std::optional<std::string> contents(const std::string& path) const;
  bool isDirectory(const std::string& path) const;
  // Paths written through writeFileAtomically, in order.
  std::vector<std::string> atomicWrites() const;

  // FileSystem:
  std::string homeDirectory() const override;
  bool exists(const std::string& path) const override;
  bool isExecutable(const std::string& path) const override;
  bool isWritableDirectory(const std::string& path) const override;
  FsError createDirectories(const std::string& path) override;
  FsError createFileIfMissing(const std::string& path) override;
  FsError writeFileAtomically(const std::string& path, const std::string& data) override;
  FsError removeItem(const std::string& path) override;
  FsError copyItem(const std::string& from, const std::string& to) override;
  FsError moveItem(const std::string& from, const std::string& to) override;
  std::string resolvingSymlinks(const std::string& path) const override;
  long extendedAttributeSize(const std::string& path, const std::string& name) const override;

 private:
  struct File {
    std::string contents;
    bool executable = false;
  };
  void makeDirectoriesLocked(const std::string& path);
  bool existsLocked(const std::string& path) const;
  static std::string parentOf(const std::string& path);
  static bool isUnder(const std::string& path, const std::string& folder);

  mutable std::mutex mutex_;
  std::string home_;
  std::set<std::string> dirs_;
  std::map<std::string, File> files_;
  std::map<std::string, std::string> links_;
  std::set<std::string> readOnly_;
  std::map<std::pair<std::string, std::string>, long> xattrs_;
  std::map<std::string, std::string> failDirs_, failCreate_, failWrite_;
  std::vector<std::string> atomicWrites_;
};

}  // namespace vw::test
