#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codesign/requirement.h"

namespace vw::codesign {

// What a signature seals about one entry of a bundle: a regular file by the
// SHA-256 of its contents, a symbolic link by its target text (never
// followed, so a link cannot pull outside files into the seal).
struct SealedEntry {
  enum class Kind { kFile, kSymlink } kind;
  std::string value;  // lower-case hex digest, or the link target
  bool operator==(const SealedEntry&) const = default;
};

// Bundle-relative path ("Contents/Info.plist") -> entry. Directories are not
// entries of their own; the files in them are.
using Seal = std::map<std::string, SealedEntry>;

// The signature of a bundle: who signed it and what it sealed.
struct Manifest {
  SigningIdentity signer;
  Seal files;
};

// Where the manifest lives inside a bundle. It is the one file left out of
// the seal; anything else in its folder is sealed like any other file.
std::filesystem::path manifestPath(const std::filesystem::path& bundle);

// The current state of every file under `bundle`, or nothing with a reason
// when an entry cannot be read or is neither a file, a link nor a folder.
std::optional<Seal> computeSeal(const std::filesystem::path& bundle, std::string* error);

// Writes the manifest atomically (temporary file, then rename).
bool writeManifest(const std::filesystem::path& bundle, const Manifest& manifest, std::string* error);

enum class ManifestState { kValid, kAbsent, kInvalid };
// The bundle's manifest; kAbsent when the bundle was never signed, kInvalid
// when the file is there but does not hold a manifest.
ManifestState readManifest(const std::filesystem::path& bundle, Manifest* out);

// How the bundle on disk differs from what was sealed.
struct SealDifference {
  std::vector<std::string> added;
  std::vector<std::string> modified;
  std::vector<std::string> missing;
  bool empty() const { return added.empty() && modified.empty() && missing.empty(); }
};
SealDifference compareSeals(const Seal& sealed, const Seal& actual);

// Symbolic links whose target is absolute or climbs out of the bundle.
std::vector<std::string> linksLeavingBundle(const Seal& seal);

}  // namespace vw::codesign
