/*
 * Implements replaceFileAtomically. It creates a uniquely named hidden file in the target's
 * folder, then writes, chmods and fsyncs it. It renames that file over the target and syncs the
 * folder. A failure before the rename unlinks the temporary file and returns an error text; after
 * the rename, problems reach only AfterRename::warn.
 */
#include "linux/files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "linux/files/write_all.h"

namespace vw {
namespace {

std::string failure(const char* what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // "notes" gives ".", "/notes" gives "/", and "a/b/notes" gives "a/b".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> replaceFileAtomically(const std::string& path, std::string_view data, mode_t mode,
                                                 const AfterRename& after) {
  const std::string folder = folderOf(path);
  // Uses the target's own folder so the rename stays on one file system; "a/b/notes" gives
  // "a/b/.notes.tmp-XXXXXX".
  std::string pattern = folder + "/." + nameOf(path) + ".tmp-XXXXXX";
  // mkostemp overwrites the six X's in place, so it needs a writable, NUL-terminated buffer rather
  // than the string's const data.
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');

  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failure("could not create a temporary file beside", path, errno);
  const std::string tempPath(temp.data());
  auto fail = [&](const char* what, int error) {
    ::unlink(tempPath.c_str());
    return failure(what, path, error);
  };

  struct stat existing {};
  // Only the permission bits of an existing file carry over; its owner and group do not.
  const mode_t wanted = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : mode;
  if (!writeAll(fd, data)) {
    const int error = errno;
    ::close(fd);
    return fail("could not write", error);
  }
  // mkostemp creates the file with mode 0600, so the wanted mode is set before the rename and the
  // file never appears at path with the temporary mode.
  if (::fchmod(fd, wanted) != 0 || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("could not sync", error);
  }
  if (::close(fd) != 0) return fail("could not close", errno);
  // rename swaps the name over in one step; until here the old file is untouched.
  if (::rename(tempPath.c_str(), path.c_str()) != 0) return fail("could not replace", errno);

  // From here on the new contents are what `path` holds: a folder that
  // cannot be synced is worth a warning, not a report that nothing was written.
  auto warn = [&](const char* what, int error) {
    if (after.warn) after.warn("wrote " + path + " but " + failure(what, "its folder", error));
  };
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    warn("could not open", errno);
    return std::nullopt;
  }
  const int syncResult = after.syncFolder ? after.syncFolder(dir) : ::fsync(dir);
  // errno is saved before close, which could overwrite it.
  const int syncError = errno;
  ::close(dir);
  if (syncResult != 0) warn("could not sync", syncError);
  return std::nullopt;
}

}  // namespace vw
