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

// What a signature covers: who signed (identifier and team) and what was
// sealed.
struct Manifest {
  SigningIdentity signer;
  Seal files;
};

// Where the signature lives inside a bundle: the manifest and, beside it, the
// signature over the manifest's exact bytes. These two files are left out of
// the code seal; anything else in their folder is sealed like any other file.
std::filesystem::path manifestPath(const std::filesystem::path& bundle);
std::filesystem::path signaturePath(const std::filesystem::path& bundle);

enum class SealScope {
  kCode,         // everything but the signature files: what a code signature seals
  kWholeBundle,  // every entry, the signature files too: what an update signature covers
};

// The current state of every file under `bundle`, or nothing with a reason
// when an entry cannot be read or is neither a file, a link nor a folder.
std::optional<Seal> computeSeal(const std::filesystem::path& bundle, std::string* error,
                                SealScope scope = SealScope::kCode);

// The manifest as the text that is written and signed, or nothing when a
// file name cannot be recorded (not UTF-8).
std::optional<std::string> manifestText(const Manifest& manifest, std::string* error);
// The manifest in `text`; nothing when it is not one.
std::optional<Manifest> parseManifest(const std::string& text);

// The seal as one text, the same for the same bundle wherever it lies.
std::optional<std::string> sealText(const Seal& seal, std::string* error);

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
