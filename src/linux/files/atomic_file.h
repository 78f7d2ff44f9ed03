#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vw {

// What happens once the rename has put the new contents in place.
struct AfterRename {
  // Syncs the folder given as an open descriptor; 0 or -1 with errno, like
  // fsync (which is what runs when this is empty).
  std::function<int(int folderFd)> syncFolder;
  // Told, in one line, when the folder could not be synced: the file holds
  // the new contents, only the rename might not outlast a crash. That is
  // not a failure of the write, so the caller never sees it as one.
  std::function<void(const std::string&)> warn;
};

// Replaces the file at `path` with `data` so that a reader, or a crash at any
// moment, sees either the old contents or the new ones in full, never a torn
// or empty file: a temporary file in the same folder is written and synced,
// renamed over `path`, and the folder is synced so the rename itself lasts.
// A new file gets `mode`; an existing one keeps its permissions.
// Returns an error text, absent once the new contents are in place.
std::optional<std::string> replaceFileAtomically(const std::string& path, std::string_view data,
                                                 mode_t mode = 0644, const AfterRename& after = {});

}  // namespace vw
