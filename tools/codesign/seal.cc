/*
 * Builds and compares seals, which map each bundle-relative path to a file's SHA-256 or a
 * symlink's target text. computeSeal walks the bundle on disk and hashes its files. sealJson,
 * manifestText and sealText render a seal as indented JSON, and parseManifest reads the manifest
 * form back with strict shape checks. compareSeals and linksLeavingBundle inspect seals without
 * touching the disk. Because Seal is an ordered map, every output lists paths in sorted order, so
 * equal contents always give equal text.
 */
#include "codesign/seal.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

namespace vw::codesign {
namespace fs = std::filesystem;
namespace {

// parseManifest rejects any manifest whose "format" is not this value.
constexpr int kManifestFormat = 1;

std::optional<std::string> sha256OfFile(const fs::path& path, std::string* error) {
  // O_NOFOLLOW makes the open fail if the path has become a symlink since the directory walk saw
  // it as a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(G_CHECKSUM_SHA256),
                                                             &g_checksum_free);
  unsigned char buffer[64 * 1024];
  // Reads 64 KiB at a time. A read interrupted by a signal is retried, and a read returning 0
  // means end of file.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = path.string() + ": " + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    g_checksum_update(sum.get(), buffer, n);
  }
  ::close(fd);
  // GLib returns the digest as lower-case hex, which is the form SealedEntry stores.
  return std::string(g_checksum_get_string(sum.get()));
}

}  // namespace

fs::path manifestPath(const fs::path& bundle) { return bundle / "Contents/_CodeSignature/manifest.json"; }
fs::path signaturePath(const fs::path& bundle) { return bundle / "Contents/_CodeSignature/signature.json"; }

std::optional<Seal> computeSeal(const fs::path& bundle, std::string* error, SealScope scope) {
  Seal seal;
  // Given an empty bundle path, these become the relative paths of the two signature files, so
  // they can be compared with each entry's relative path.
  const fs::path manifest = manifestPath("");
  const fs::path signature = signaturePath("");
  std::error_code ec;
  fs::recursive_directory_iterator it(bundle, ec), end;
  // One error_code serves the iterator, symlink_status and read_symlink. Any failure breaks the
  // loop and is reported once, after it, with the bundle's path. A hashing failure instead reports
  // through error right away.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(bundle);
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    // Folders themselves are skipped, so an empty folder leaves no trace in the seal.
    if (fs::is_directory(status)) continue;
    // Only these two exact paths are left out. Other files in _CodeSignature are sealed.
    if (scope == SealScope::kCode && (relative == manifest || relative == signature)) continue;
    const std::string key = relative.generic_string();
    // symlink_status describes the link itself, so a link is recorded by its target text. Its
    // target is never hashed or descended into.
    if (fs::is_symlink(status)) {
      const fs::path target = fs::read_symlink(it->path(), ec);
      if (ec) break;
      seal[key] = {SealedEntry::Kind::kSymlink, target.string()};
    } else if (fs::is_regular_file(status)) {
      auto digest = sha256OfFile(it->path(), error);
      if (!digest) return std::nullopt;
      seal[key] = {SealedEntry::Kind::kFile, *digest};
    } else {
      *error = it->path().string() + ": not a file, link or folder";
      return std::nullopt;
    }
  }
  if (ec) {
    *error = bundle.string() + ": " + ec.message();
    return std::nullopt;
  }
  return seal;
}

namespace {

nlohmann::json sealJson(const Seal& seal) {
  // Starts as an object, so an empty seal renders as {} rather than null.
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [path, entry] : seal) {
    files[path] = entry.kind == SealedEntry::Kind::kFile ? nlohmann::json{{"sha256", entry.value}}
                                                         : nlohmann::json{{"symlink", entry.value}};
  }
  return files;
}

// Renders with two-space indentation and a trailing newline. These exact bytes are what signBundle
// both signs and writes.
std::optional<std::string> dumped(const nlohmann::json& doc, std::string* error) {
  try {
    return doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    // A file name that is not valid UTF-8 cannot be recorded.
    *error = std::string("cannot record the bundle's file names: ") + e.what();
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> manifestText(const Manifest& manifest, std::string* error) {
  return dumped({{"format", kManifestFormat},
                 {"identifier", manifest.signer.identifier},
                 {"team", manifest.signer.team},
                 {"files", sealJson(manifest.files)}},
                error);
}

std::optional<std::string> sealText(const Seal& seal, std::string* error) {
  return dumped(sealJson(seal), error);
}

std::optional<Manifest> parseManifest(const std::string& text) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so is
  // rejected.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto format = doc.find("format");
  auto identifier = doc.find("identifier");
  auto team = doc.find("team");
  auto files = doc.find("files");
  // A format of another type, such as the string "1", does not equal the integer and is rejected.
  if (format == doc.end() || *format != kManifestFormat || identifier == doc.end() ||
      !identifier->is_string() || team == doc.end() || !team->is_string() || files == doc.end() ||
      !files->is_object()) {
    return std::nullopt;
  }
  Manifest manifest;
  // anchored stays false, since a manifest never records it.
  manifest.signer = {identifier->get<std::string>(), team->get<std::string>()};
  for (const auto& [path, entry] : files->items()) {
    // Each entry must hold exactly one key. An entry with both sha256 and symlink, or with an
    // extra field, rejects the whole manifest.
    if (!entry.is_object() || entry.size() != 1) return std::nullopt;
    auto digest = entry.find("sha256");
    auto link = entry.find("symlink");
    if (digest != entry.end() && digest->is_string()) {
      manifest.files[path] = {SealedEntry::Kind::kFile, digest->get<std::string>()};
    } else if (link != entry.end() && link->is_string()) {
      manifest.files[path] = {SealedEntry::Kind::kSymlink, link->get<std::string>()};
    } else {
      return std::nullopt;
    }
  }
  return manifest;
}

// Example: sealed {a:F1, b:F2} against actual {b:F3, c:F4} gives missing [a], modified [b] and
// added [c]. A file replaced by a link is reported as modified, because the kind is compared too.
SealDifference compareSeals(const Seal& sealed, const Seal& actual) {
  SealDifference diff;
  for (const auto& [path, entry] : sealed) {
    auto it = actual.find(path);
    if (it == actual.end()) {
      diff.missing.push_back(path);
    } else if (!(it->second == entry)) {
      diff.modified.push_back(path);
    }
  }
  for (const auto& [path, entry] : actual) {
    if (!sealed.count(path)) diff.added.push_back(path);
  }
  return diff;
}

std::vector<std::string> linksLeavingBundle(const Seal& seal) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : seal) {
    if (entry.kind != SealedEntry::Kind::kSymlink) continue;
    const fs::path target(entry.value);
    if (target.is_absolute()) {
      out.push_back(path);
      continue;
    }
    // The target is resolved from the link's own folder. "Contents/a" pointing to "../../etc"
    // normalizes to "../etc" and is reported, while "Contents/MacOS/x" pointing to "../Lib/y"
    // gives "Contents/Lib/y" and passes. An empty result is reported as well.
    const fs::path resolved = (fs::path(path).parent_path() / target).lexically_normal();
    if (resolved.empty() || *resolved.begin() == "..") out.push_back(path);
  }
  return out;
}

}  // namespace vw::codesign
