/*
 * Unpacks an update tar archive into a new folder and refuses, entry by entry, anything that could
 * escape the one .app folder it must hold. Each entry's path is split into normalized parts and
 * checked against the bundle name fixed by the first entry and against the links seen so far. It
 * is then rewritten under the destination and handed to libarchive's disk writer, which also
 * refuses dot-dot paths and overwrites. The first refusal or libarchive error ends the walk and
 * returns its text, and entries already written stay on disk.
 */
#include "linux/updater/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <vector>

namespace vw::updater {
namespace {

// Splits on '/' and drops empty and "." parts while keeping "..", so "X.app//./lib/" gives
// ["X.app", "lib"] and an empty path gives no parts.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string part =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Rejoins the first `count` parts with '/', giving the normalized path of a prefix; callers pass
// counts up to parts.size().
std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Whether a link at `entry` (inside the bundle, whose folder is entry[0])
// with `target` stays inside the bundle, read as written.
bool linkStaysInside(const std::vector<std::string>& entry, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  // The walk starts in the link's own folder and takes one step per part without following other
  // links: from ["X.app","lib","l"], "../f" ends in ["X.app","f"] and stays, while "../../f"
  // reaches ["X.app"] and its second ".." is refused.
  std::vector<std::string> at(entry.begin(), entry.end() - 1);
  for (const auto& part : components(target)) {
    if (part == "..") {
      if (at.size() <= 1) return false;  // would leave the bundle folder
      at.pop_back();
    } else {
      at.push_back(part);
    }
  }
  return true;
}

std::string archiveError(archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  return what + (text ? std::string(": ") + text : std::string());
}

}  // namespace

UnpackedBundle unpackBundleArchive(const std::string& archivePath, const std::string& destination) {
  // mkdir fails when `destination` already exists, so unpacking never mixes into an older folder.
  if (::mkdir(destination.c_str(), 0755) != 0) return {std::nullopt, "cannot create " + destination};
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), &archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), &archive_write_free);
  // Only plain or xz-compressed tar is read; any other format or filter makes opening or the first
  // header fail.
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  archive_read_support_filter_xz(in.get());
  archive_read_support_filter_none(in.get());
  // Our own checks below come first; these are a second line behind them.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
    return {std::nullopt, archiveError(in.get(), "cannot read the archive")};

  std::string bundleName;
  // Normalized paths of the symlinks written so far; a later entry whose path runs through one of
  // them is refused, because writing it would go through that link.
  std::set<std::string> links;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return {std::nullopt, archiveError(in.get(), "the archive is damaged")};
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName ? rawName : "";
    const auto refuse = [&](const std::string& why) {
      return UnpackedBundle{std::nullopt, "the archive's entry \"" + name + "\" " + why};
    };
    if (name.empty() || name.front() == '/') return refuse("is not a relative path");
    const auto parts = components(name);
    if (parts.empty()) return refuse("names no file");
    for (const auto& part : parts)
      if (part == "..") return refuse("leads out of its folder");
    // The first entry fixes the bundle's name: its top folder must end in ".app" with at least one
    // character before it, so ".app" alone is refused.
    if (bundleName.empty()) {
      if (parts[0].size() <= 4 || parts[0].compare(parts[0].size() - 4, 4, ".app") != 0)
        return refuse("is not inside an application bundle");
      bundleName = parts[0];
    }
    if (parts[0] != bundleName) return refuse("lies outside " + bundleName);
    // Checks every proper prefix: for "X.app/a/b/f" it looks up "X.app", "X.app/a" and
    // "X.app/a/b".
    for (size_t depth = 1; depth < parts.size(); ++depth)
      if (links.count(joined(parts, depth))) return refuse("lies behind a link");
    if (archive_entry_hardlink(entry)) return refuse("is a hard link");

    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // A link with a single part would be the bundle folder itself, so it is refused along with a
      // link that has no target.
      if (parts.size() == 1 || !target || !linkStaysInside(parts, target))
        return refuse("is a link that points out of the bundle");
      links.insert(joined(parts, parts.size()));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refuse("is neither a file, a folder nor a link");
    }
    // Masking to 0777 drops the set-user-id, set-group-id and sticky bits before the writer
    // applies permissions.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    // The entry is written under its normalized path, so the "." and empty parts the checks
    // ignored never reach the disk.
    archive_entry_set_pathname(entry, (destination + "/" + joined(parts, parts.size())).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return refuse(archiveError(out.get(), "cannot be written"));
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      // Copies the data block by block at each block's offset, so files with holes come out at
      // their full length.
      for (;;) {
        const int rb = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb != ARCHIVE_OK) return {std::nullopt, archiveError(in.get(), "the archive is damaged")};
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return refuse(archiveError(out.get(), "cannot be written"));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return refuse(archiveError(out.get(), "cannot be written"));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return {std::nullopt, archiveError(out.get(), "cannot finish unpacking")};
  // An archive with no entries still leaves the empty `destination` folder behind.
  if (bundleName.empty()) return {std::nullopt, "the archive holds no application bundle"};
  return {destination + "/" + bundleName, {}};
}

}  // namespace vw::updater
