#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helperd/state/state.h"

namespace vw::helperd {

class Log;

// Where the helper keeps its state between runs.
//
// A change is made under lockForChange(): the helper first takes in what
// another helper process may have stored meanwhile (a session copy handing
// over to the agent runs beside it for a moment), then applies its change
// and saves. A save is atomic: the file holds either the old or the new
// state, never a mix, also after a crash or power loss.
class StateStore {
 public:
  class Lock {
   public:
    virtual ~Lock() = default;
    // False when another process kept the lock past the wait's bound; then
    // nothing may be changed, and why() says so.
    virtual bool held() const { return true; }
    virtual std::string why() const { return {}; }
  };

  virtual ~StateStore() = default;
  // The stored state. Missing: a clean state. Unusable: moved aside with a
  // log line, and a clean state; the helper never refuses to start over it.
  // Unreadable (no permission, an I/O error): kept as it is, reported by
  // problem(), and a clean state; saves then refuse to overwrite it.
  virtual HelperState loadAtStartup() = 0;
  // What keeps the stored state from being used, for the status record;
  // empty when nothing does.
  virtual std::string problem() const { return {}; }
  virtual std::unique_ptr<Lock> lockForChange() = 0;
  // The stored state when another process changed it since this one last
  // loaded or saved it; nothing otherwise.
  virtual std::optional<HelperState> reloadIfChangedElsewhere() = 0;
  // False, with `error` saying why, when the state could not be stored.
  virtual bool save(const HelperState& state, std::string& error) = 0;
};

// The state file: <dir>/helperd-state.json, with <dir>/helperd-state.lock
// for the change lock. The directory is created (mode 0700) on first save.
// Blocking: call it off the event thread (see BlockingWork).
class FileStateStore final : public StateStore {
 public:
  // How long lockForChange() waits for another process to let go of the
  // lock, polling every `step`. Time and sleep are injected for tests;
  // `cancel`, when set, ends a wait early (the helper is stopping).
  struct LockWait {
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(2);
    std::chrono::steady_clock::duration step = std::chrono::milliseconds(20);
    std::function<std::chrono::steady_clock::time_point()> now = [] {
      return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::steady_clock::duration)> sleep;  // std::this_thread::sleep_for when empty
    const std::atomic<bool>* cancel = nullptr;
  };

  FileStateStore(std::filesystem::path dir, Log& log) : FileStateStore(std::move(dir), log, LockWait{}) {}
  FileStateStore(std::filesystem::path dir, Log& log, LockWait lockWait);

  // StateStore:
  HelperState loadAtStartup() override;
  std::unique_ptr<Lock> lockForChange() override;
  std::optional<HelperState> reloadIfChangedElsewhere() override;
  bool save(const HelperState& state, std::string& error) override;
  std::string problem() const override { return unreadable_; }

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to `path` through a temporary file in the same folder:
  // write, fsync, rename over `path`, fsync the folder. Mode 0600.
  static bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                  std::string& error);

 private:
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    long long mtimeNs = 0;
    off_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stampNow() const;
  // Reads and parses the file; on an unusable file moves it aside (logged).
  // Nothing when the file is missing, unusable or unreadable; the last sets
  // unreadable_ and leaves the file alone.
  std::optional<HelperState> readOrSetAside();
  void setAside(const std::string& why);
  void markUnreadable(const std::string& why);
  // Removes temporary files that saves killed midway left behind. Only
  // under the lock, which every save holds.
  void removeStaleTemporaries();

  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::filesystem::path lockPath_;
  Log& log_;
  LockWait lockWait_;
  Stamp known_;
  std::string unreadable_;  // why the file could not be read; empty when it could
};

// State kept in memory only, for tests and the fuzzer; saves can be made to
// fail to exercise the helper's handling of a full or read-only disk.
class MemoryStateStore final : public StateStore {
 public:
  HelperState loadAtStartup() override { return stored; }
  std::unique_ptr<Lock> lockForChange() override {
    class Busy final : public Lock {
     public:
      bool held() const override { return false; }
      std::string why() const override { return "locked by another process"; }
    };
    if (lockBusy) return std::make_unique<Busy>();
    return std::make_unique<Lock>();
  }
  std::optional<HelperState> reloadIfChangedElsewhere() override {
    if (!changedElsewhere) return std::nullopt;
    changedElsewhere = false;
    return stored;
  }
  bool save(const HelperState& state, std::string& error) override {
    if (failSaves) {
      error = "disk full";
      return false;
    }
    stored = state;
    ++saves;
    return true;
  }

  HelperState stored;
  bool changedElsewhere = false;
  bool failSaves = false;
  bool lockBusy = false;
  int saves = 0;
};

}  // namespace vw::helperd
