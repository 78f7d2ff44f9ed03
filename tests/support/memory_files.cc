/*
 * Models a file system as a set of folder paths plus maps from path to file, link, extended
 * attribute size, and injected error. Every public method takes the single mutex; the *Locked
 * helpers assume it is already held and must not lock again. Operations check injected failures
 * first, then existence rules, and report errors as message strings. Parents are derived purely
 * from the text after the last slash.
 */
#include "support/memory_files.h"

namespace vw::test {
namespace {

const std::string kNoSuchFile = "No such file or directory";

}  // namespace

// The root is inserted explicitly because makeDirectoriesLocked stops before inserting "/".
MemoryFileSystem::MemoryFileSystem(std::string home) : home_(std::move(home)) {
  dirs_.insert("/");
  makeDirectoriesLocked(home_);
}

std::string MemoryFileSystem::parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // "/a/b" gives "/a", while "/a" (slash at 0) and "a" (no slash) both give "/".
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

bool MemoryFileSystem::isUnder(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  // The trailing slash keeps "/ab" from counting as under "/a"; a folder of "/" matches every
  // absolute path.
  const std::string prefix = folder == "/" ? "/" : folder + "/";
  return path.rfind(prefix, 0) == 0;
}

void MemoryFileSystem::makeDirectoriesLocked(const std::string& path) {
  // "/Users/tester" inserts "/Users/tester" and then "/Users", stopping at "/".
  for (std::string p = path; p != "/" && !p.empty(); p = parentOf(p)) dirs_.insert(p);
}

bool MemoryFileSystem::existsLocked(const std::string& path) const {
  // Symbolic links are not counted as existing entries.
  return dirs_.count(path) > 0 || files_.count(path) > 0;
}

void MemoryFileSystem::setHome(std::string home) {
  std::lock_guard lock(mutex_);
  // The previous home folder stays; only the new one and its ancestors are added.
  home_ = std::move(home);
  makeDirectoriesLocked(home_);
}

void MemoryFileSystem::addFile(const std::string& path, std::string contents, bool executable) {
  std::lock_guard lock(mutex_);
  makeDirectoriesLocked(parentOf(path));
  // Replaces any existing file, including its executable flag.
  files_[path] = File{std::move(contents), executable};
}

void MemoryFileSystem::addDirectory(const std::string& path) {
  std::lock_guard lock(mutex_);
  makeDirectoriesLocked(path);
}

void MemoryFileSystem::addSymlink(const std::string& path, const std::string& target) {
  std::lock_guard lock(mutex_);
  // The target does not need to exist.
  links_[path] = target;
}

void MemoryFileSystem::setExtendedAttributeSize(const std::string& path, const std::string& name, long size) {
  std::lock_guard lock(mutex_);
  xattrs_[{path, name}] = size;
}

void MemoryFileSystem::failCreateDirectories(const std::string& path, std::string error) {
  std::lock_guard lock(mutex_);
  // Injected failures are never cleared, so they hold for every later call on that exact path.
  failDirs_[path] = std::move(error);
}

void MemoryFileSystem::failCreateFile(const std::string& path, std::string error) {
  std::lock_guard lock(mutex_);
  failCreate_[path] = std::move(error);
}

void MemoryFileSystem::failWrite(const std::string& path, std::string error) {
  std::lock_guard lock(mutex_);
  failWrite_[path] = std::move(error);
}

std::optional<std::string> MemoryFileSystem::contents(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  // A folder path yields nullopt, the same as a missing path.
  if (it == files_.end()) return std::nullopt;
  return it->second.contents;
}

bool MemoryFileSystem::isDirectory(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return dirs_.count(path) > 0;
}

std::vector<std::string> MemoryFileSystem::atomicWrites() const {
  std::lock_guard lock(mutex_);
  return atomicWrites_;
}

std::string MemoryFileSystem::homeDirectory() const {
  std::lock_guard lock(mutex_);
  return home_;
}

bool MemoryFileSystem::exists(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return existsLocked(path);
}

bool MemoryFileSystem::isExecutable(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  return it != files_.end() && it->second.executable;
}

void MemoryFileSystem::setReadOnly(const std::string& path) {
  std::lock_guard lock(mutex_);
  readOnly_.insert(path);
}

bool MemoryFileSystem::isWritableDirectory(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return dirs_.count(path) && !readOnly_.count(path);
}

// Only a file at exactly `path` blocks creation; ancestors are created without checking them
// against files.
FsError MemoryFileSystem::createDirectories(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (auto it = failDirs_.find(path); it != failDirs_.end()) return it->second;
  if (files_.count(path)) return "File exists";
  makeDirectoriesLocked(path);
  return std::nullopt;
}

FsError MemoryFileSystem::createFileIfMissing(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (auto it = failCreate_.find(path); it != failCreate_.end()) return it->second;
  if (!dirs_.count(parentOf(path))) return kNoSuchFile;
  if (dirs_.count(path)) return "Is a directory";
  // try_emplace leaves an existing file's contents and flag untouched.
  files_.try_emplace(path);
  return std::nullopt;
}

FsError MemoryFileSystem::writeFileAtomically(const std::string& path, const std::string& data) {
  std::lock_guard lock(mutex_);
  if (auto it = failWrite_.find(path); it != failWrite_.end()) return it->second;
  if (!dirs_.count(parentOf(path))) return kNoSuchFile;
  if (dirs_.count(path)) return "Is a directory";
  // A rewritten file keeps its executable flag, and a new file is not executable.
  const bool executable = files_.count(path) ? files_[path].executable : false;
  files_[path] = File{data, executable};
  // Only successful writes are recorded.
  atomicWrites_.push_back(path);
  return std::nullopt;
}

FsError MemoryFileSystem::removeItem(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!existsLocked(path)) return kNoSuchFile;
  // Removes the path and everything below it; links and extended attributes are kept.
  std::erase_if(files_, [&](const auto& f) { return isUnder(f.first, path); });
  // Keeps the root, so removing "/" empties the tree but leaves "/" in place.
  std::erase_if(dirs_, [&](const std::string& d) { return d != "/" && isUnder(d, path); });
  return std::nullopt;
}

FsError MemoryFileSystem::copyItem(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  if (!existsLocked(from)) return kNoSuchFile;
  if (existsLocked(to)) return "File exists";
  // The parent of `to` must exist; copying does not create intermediate folders.
  if (!dirs_.count(parentOf(to))) return kNoSuchFile;
  std::map<std::string, File> newFiles;
  // Rebases by prefix: copying "/a" to "/b" turns "/a/x/f" into "/b/x/f".
  for (auto& [p, f] : files_)
    if (isUnder(p, from)) newFiles[to + p.substr(from.size())] = f;
  std::set<std::string> newDirs;
  for (auto& d : dirs_)
    if (isUnder(d, from)) newDirs.insert(to + d.substr(from.size()));
  // Results are gathered first and inserted afterwards, so the maps are never modified while being
  // iterated.
  files_.insert(newFiles.begin(), newFiles.end());
  dirs_.insert(newDirs.begin(), newDirs.end());
  return std::nullopt;
}

FsError MemoryFileSystem::moveItem(const std::string& from, const std::string& to) {
  FsError error;
  {
    // The lock is released before calling copyItem and removeItem, because each takes the
    // non-recursive mutex itself.
    std::lock_guard lock(mutex_);
    if (!existsLocked(from)) return kNoSuchFile;
    if (existsLocked(to)) return "File exists";
  }
  if ((error = copyItem(from, to))) return error;
  return removeItem(from);
}

std::string MemoryFileSystem::resolvingSymlinks(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::string out = path;
  // Longest link first, repeatedly, so chains of links resolve too.
  for (int rounds = 0; rounds < 32; ++rounds) {
    const std::string* best = nullptr;
    for (auto& [link, target] : links_)
      if (isUnder(out, link) && (!best || link.size() > best->size())) best = &link;
    if (!best) break;
    // For example, with "/a" linked to "/x", "/a/c" becomes "/x/c"; the 32-round cap ends link
    // cycles.
    out = links_.at(*best) + out.substr(best->size());
  }
  return out;
}

long MemoryFileSystem::extendedAttributeSize(const std::string& path, const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = xattrs_.find({path, name});
  // An unset name returns -1.
  return it == xattrs_.end() ? -1 : it->second;
}

}  // namespace vw::test
