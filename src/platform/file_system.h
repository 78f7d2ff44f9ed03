#pragma once

#include <optional>
#include <string>

namespace vw {

// File operations the core needs. Failures come back as an error text
// (absent on success) rather than exceptions.
using FsError = std::optional<std::string>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual std::string homeDirectory() const = 0;
  virtual bool exists(const std::string& path) const = 0;
  virtual bool isExecutable(const std::string& path) const = 0;
  // Whether `path` is a folder this process may create entries in (false
  // when it is missing, not a folder, read-only or owned by someone else).
  virtual bool isWritableDirectory(const std::string& path) const = 0;
  virtual FsError createDirectories(const std::string& path) = 0;
  // Like createDirectories(), but the folder `path` itself, when this call
  // makes it, is its owner's alone (no access for group or others): for the
  // person's own data, such as the helper's log. A folder that is already
  // there keeps its mode. A file system without owners makes a plain folder.
  virtual FsError createPrivateDirectory(const std::string& path) { return createDirectories(path); }
  // Creates an empty file, readable and writable by its owner only, when
  // nothing is at `path`; an existing file is
  // left exactly as it is (never truncated), so two callers racing to make
  // the same log cannot wipe what the other just wrote. An error when the
  // file can be neither created nor opened for appending.
  virtual FsError createFileIfMissing(const std::string& path) = 0;
  // Writes via a temporary file, fsync and rename.
  virtual FsError writeFileAtomically(const std::string& path, const std::string& data) = 0;
  virtual FsError removeItem(const std::string& path) = 0;                       // recursive
  virtual FsError copyItem(const std::string& from, const std::string& to) = 0;  // recursive
  virtual FsError moveItem(const std::string& from, const std::string& to) = 0;
  // Swaps the two existing items `a` and `b` in one atomic step, so that no
  // observer (and no crash) ever sees either path missing. Where the file
  // system cannot do that, an error comes back and nothing has moved.
  virtual FsError exchangeItems(const std::string& a, const std::string& b) {
    (void)a;
    (void)b;
    return "exchanging two items atomically is not supported here";
  }
  // Symbolic links resolved as far as the path exists.
  virtual std::string resolvingSymlinks(const std::string& path) const = 0;
  // getxattr(path, name, NULL, 0, 0, 0): the attribute's size, or -1.
  virtual long extendedAttributeSize(const std::string& path, const std::string& name) const = 0;
};

}  // namespace vw
