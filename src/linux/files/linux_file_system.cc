/*
 * Implements the FileSystem interface for Linux on POSIX calls and std::filesystem. Each mutating
 * call returns an FsError that is absent on success and holds a one-line text otherwise. copyItem
 * and the cross-device path of moveItem share copyTree, which recurses through folders, recreates
 * symbolic links and copies files, permissions and extended attributes. writeFileAtomically hands
 * its work to replaceFileAtomically and sends the folder-sync warning to the log or to standard
 * error.
 */
#include "linux/files/linux_file_system.h"

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "linux/files/atomic_file.h"

namespace fs = std::filesystem;

namespace vw {
namespace {

std::string errnoText(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Best effort: attributes the target's file system refuses are left out.
void copyAttributes(const std::string& from, const std::string& to) {
  // A null buffer asks only for the size of the name list; the second call fills it, and got may
  // be smaller if attributes vanished in between.
  const ssize_t size = ::llistxattr(from.c_str(), nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<size_t>(size));
  const ssize_t got = ::llistxattr(from.c_str(), names.data(), names.size());
  if (got <= 0) return;
  // The names are NUL-terminated and packed back to back; i moves past each name and its
  // terminator before any check can skip it, so continue never repeats a name.
  for (size_t i = 0; i < static_cast<size_t>(got);) {
    const char* name = names.data() + i;
    i += std::strlen(name) + 1;
    const ssize_t valueSize = ::lgetxattr(from.c_str(), name, nullptr, 0);
    if (valueSize < 0) continue;
    std::vector<char> value(static_cast<size_t>(valueSize));
    const ssize_t valueGot = ::lgetxattr(from.c_str(), name, value.data(), value.size());
    if (valueGot < 0) continue;
    ::lsetxattr(to.c_str(), name, value.data(), static_cast<size_t>(valueGot), 0);
  }
}

FsError copyTree(const fs::path& from, const fs::path& to) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link is seen as a link and copied as one instead of
  // being followed.
  if (::lstat(from.c_str(), &st) != 0) return errnoText("could not copy " + from.string(), errno);
  std::error_code ec;
  if (S_ISLNK(st.st_mode)) {
    const fs::path target = fs::read_symlink(from, ec);
    // Only the link text is read, so a dangling link is copied too.
    if (!ec) fs::create_symlink(target, to, ec);
  } else if (S_ISDIR(st.st_mode)) {
    // Made with 0700 while its children are written, so it can be filled even when the source is
    // read-only; the source's mode is applied after the loop.
    if (::mkdir(to.c_str(), 0700) != 0) return errnoText("could not create " + to.string(), errno);
    for (const auto& entry : fs::directory_iterator(from, ec)) {
      // The first failing entry ends the copy and leaves what was already copied in place.
      if (FsError error = copyTree(entry.path(), to / entry.path().filename())) return error;
    }
    // The iterator reports a listing error through ec rather than by throwing, so ec is checked
    // once the loop ends.
    if (ec) return "could not list " + from.string() + ": " + ec.message();
    // Permissions last, so a read-only folder could still be filled.
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0)
      return errnoText("could not set permissions of " + to.string(), errno);
  } else if (S_ISREG(st.st_mode)) {
    // copy_options::none makes copy_file fail when the target already exists.
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (!ec && ::chmod(to.c_str(), st.st_mode & 07777) != 0) {
      return errnoText("could not set permissions of " + to.string(), errno);
    }
  } else {
    return "could not copy " + from.string() + ": not a file, folder or symbolic link";
  }
  // Catches the errors of the link and regular-file branches, which set ec instead of returning.
  if (ec) return "could not copy " + from.string() + " to " + to.string() + ": " + ec.message();
  // Attribute copying is best effort and never turns a finished copy into an error.
  if (!S_ISLNK(st.st_mode)) copyAttributes(from.string(), to.string());
  return std::nullopt;
}

bool somethingAt(const std::string& path) {
  struct stat st {};
  // lstat, so a dangling symbolic link still counts as something at the path.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string LinuxFileSystem::homeDirectory() const {
  // GLib reads $HOME too, but only once per process; reading it here keeps a
  // test that points HOME elsewhere honest.
  std::string home;
  // An empty HOME is treated as unset.
  if (const char* env = std::getenv("HOME"); env && *env)
    home = env;
  else
    home = g_get_home_dir();
  // "/home/ann/" names the same folder as "/home/ann"; callers append
  // "/Applications/" and compare strings.
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

bool LinuxFileSystem::exists(const std::string& path) const {
  std::error_code ec;
  // Follows symbolic links, so a dangling link answers false, unlike somethingAt; an error also
  // counts as absent.
  return fs::exists(path, ec);
}

bool LinuxFileSystem::isExecutable(const std::string& path) const {
  struct stat st {};
  // Folders are excluded because their x bit means searchable, not runnable; access checks against
  // the real user and group ids.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool LinuxFileSystem::isWritableDirectory(const std::string& path) const {
  // access() also answers for a read-only mount (EROFS), not only for modes.
  struct stat st {};
  // Adding an entry to a folder needs both write and search permission, hence W_OK and X_OK
  // together.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

FsError LinuxFileSystem::createDirectories(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return "could not create " + path + ": " + ec.message();
  // Confirms the path is now a folder; a file already at path is reported as being in the way.
  if (!fs::is_directory(path, ec)) return "could not create " + path + ": a file is in the way";
  return std::nullopt;
}

FsError LinuxFileSystem::createPrivateDirectory(const std::string& path) {
  // Parents get the usual mode and only the last component gets 0700; for "/" the parent equals
  // the folder, so that step is skipped.
  const fs::path folder = fs::path(path).lexically_normal();
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto error = createDirectories(folder.parent_path().string())) return error;
  }
  // mkdir's mode, not a chmod after it: the folder is never open to others,
  // not even for a moment.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return errnoText("could not create " + path, errno);
  std::error_code ec;
  // EEXIST passes above, so an existing folder is accepted with whatever mode it already has,
  // while an existing file fails here.
  if (!fs::is_directory(path, ec)) return "could not create " + path + ": a file is in the way";
  return std::nullopt;
}

FsError LinuxFileSystem::createFileIfMissing(const std::string& path) {
  // One call, no exists() check first: whoever creates it, nobody truncates.
  // The person's own log (it names their sites): for them alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errnoText("could not create " + path, errno);
  ::close(fd);
  return std::nullopt;
}

LinuxFileSystem::LinuxFileSystem(Log* log, std::function<int(int)> syncFolder)
    : log_(log), syncFolder_(std::move(syncFolder)) {}

FsError LinuxFileSystem::writeFileAtomically(const std::string& path, const std::string& data) {
  AfterRename after;
  after.syncFolder = syncFolder_;
  after.warn = [this](const std::string& text) {
    const std::string line = "Veldway: " + text;
    if (log_) {
      log_->line(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  };
  // 0644 applies only when path does not exist yet.
  return replaceFileAtomically(path, data, 0644, after);
}

FsError LinuxFileSystem::removeItem(const std::string& path) {
  // remove_all reports success when nothing is there, so absence is checked first and reported as
  // ENOENT.
  if (!somethingAt(path)) return errnoText("could not remove " + path, ENOENT);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return "could not remove " + path + ": " + ec.message();
  return std::nullopt;
}

FsError LinuxFileSystem::copyItem(const std::string& from, const std::string& to) {
  // copyTree's own mkdir, create_symlink and copy_file also refuse an existing target.
  if (somethingAt(to)) return errnoText("could not copy " + from + " to " + to, EEXIST);
  return copyTree(from, to);
}

FsError LinuxFileSystem::moveItem(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the existence check and the rename one step and fails with EEXIST when
  // `to` exists.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  int error = errno;
  if (error == EINVAL) {
    // File systems without RENAME_NOREPLACE: check, then a plain rename.
    if (somethingAt(to)) return errnoText("could not move " + from + " to " + to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
    error = errno;
  }
  // Any error other than a cross-device one is final; EEXIST from the first rename ends here too.
  if (error != EXDEV) return errnoText("could not move " + from + " to " + to, error);

  // Another file system: a move is a copy and a removal there too.
  if (somethingAt(to)) return errnoText("could not move " + from + " to " + to, EEXIST);
  // A partial copy is removed, so a failed move leaves the target free and the original intact.
  if (FsError copyError = copyTree(from, to)) {
    std::error_code ec;
    fs::remove_all(to, ec);
    return copyError;
  }
  std::error_code ec;
  // The original is removed only after a full copy; if that fails, both copies remain and the text
  // says so.
  fs::remove_all(from, ec);
  if (ec)
    return "moved " + from + " to " + to + " by copying, but could not remove the original: " + ec.message();
  return std::nullopt;
}

FsError LinuxFileSystem::exchangeItems(const std::string& a, const std::string& b) {
  // Both paths must exist; with no fallback for a file system lacking RENAME_EXCHANGE, that error
  // is returned as it is.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return std::nullopt;
  return errnoText("could not exchange " + a + " and " + b, errno);
}

std::string LinuxFileSystem::resolvingSymlinks(const std::string& path) const {
  std::error_code ec;
  // weakly_canonical resolves links in the part of the path that exists and appends the rest
  // lexically, so a path whose tail is not there yet still resolves.
  fs::path resolved = fs::weakly_canonical(path, ec);
  // On error the input comes back unchanged rather than an empty string.
  if (ec) return path;
  std::string out = resolved.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

long LinuxFileSystem::extendedAttributeSize(const std::string& path, const std::string& name) const {
  const ssize_t size = ::getxattr(path.c_str(), linuxAttributeName(name).c_str(), nullptr, 0);
  // A null buffer asks only for the size; getxattr follows symbolic links, and -1 covers a missing
  // attribute as well as any other error.
  return size < 0 ? -1 : static_cast<long>(size);
}

}  // namespace vw
