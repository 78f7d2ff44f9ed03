#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vw {

// Replaces the file at `path` with `data` so that a reader, or a crash at any
// moment, sees either the old contents or the new ones in full, never a torn
// or empty file: a temporary file in the same folder is written and synced,
// renamed over `path`, and the folder is synced so the rename itself lasts.
// A new file gets `mode`; an existing one keeps its permissions.
// Returns an error text, absent on success.
std::optional<std::string> replaceFileAtomically(const std::string& path, std::string_view data,
                                                 mode_t mode = 0644);

}  // namespace vw
