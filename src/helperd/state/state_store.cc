/*
 * Keeps the helper's state in a JSON file beside a lock file, and reads it back at startup and
 * whenever another process may have changed it. A change runs as lockForChange(), then
 * reloadIfChangedElsewhere(), then save(). The lock is a flock on the separate lock file, polled
 * up to a bound rather than waited on forever. save() replaces the file whole through
 * writeFileAtomically. known_ holds the file's device, inode, mtime and size after each load or
 * save, and a differing stamp is what marks a change made elsewhere. unreadable_ is shared by
 * reading and saving: while it is set, saves refuse and every reload retries the read.
 */
#include "helperd/state/state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include "helperd/base/log.h"
#include "helperd/state/file_modes.h"
#include "linux/files/write_all.h"

namespace vw::helperd {
namespace {

// A state file is a few kilobytes; anything far larger is not ours.
constexpr off_t kMaxStateFileBytes = 4 * 1024 * 1024;

std::string errnoText(int err) { return std::strerror(err); }

// Never an unbounded flock(): another process keeping the lock (a stuck
// helper, someone's flock(1)) must not stall this one's work for good.
class FileLock final : public StateStore::Lock {
 public:
  FileLock(const std::filesystem::path& path, const FileStateStore::LockWait& wait) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // Without a lock file (a read-only folder) nothing can be saved
      // anyway; the save reports why.
      held_ = true;
      return;
    }
    // The deadline is fixed once, from the injected clock; with the default two-second timeout and
    // 20 ms step this allows about a hundred tries.
    const auto deadline = wait.now() + wait.timeout;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        why_ = "cannot lock " + path.string() + ": " + errnoText(errno);
        break;
      }
      // Checked only after a failed try, so a free lock is still taken even when the deadline has
      // passed or cancel is set.
      if (wait.now() >= deadline || (wait.cancel && wait.cancel->load())) {
        why_ = path.string() + " is locked by another process";
        break;
      }
      if (wait.sleep) {
        wait.sleep(wait.step);
      } else {
        std::this_thread::sleep_for(wait.step);
      }
    }
    ::close(fd_);
    // Closing the descriptor on failure leaves held_ false, and the destructor then has nothing to
    // release.
    fd_ = -1;
  }
  ~FileLock() override {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  bool held() const override { return held_; }
  std::string why() const override { return why_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  std::string why_;
};

bool ensureDirectory(const std::filesystem::path& dir, std::string& error) {
  if (makeHelperFolder(dir)) return true;
  error = "cannot create " + dir.string() + ": " + errnoText(errno);
  return false;
}

}  // namespace

FileStateStore::FileStateStore(std::filesystem::path dir, Log& log, LockWait lockWait)
    : dir_(std::move(dir)),
      path_(dir_ / "helperd-state.json"),
      lockPath_(dir_ / "helperd-state.lock"),
      log_(log),
      lockWait_(std::move(lockWait)) {}

void FileStateStore::markUnreadable(const std::string& why) {
  const std::string text = "state file " + path_.string() + " cannot be read (" + why +
                           "); it is left as it is, and no change is saved until it can be read";
  // Logged only when the reason changes, because reloadIfChangedElsewhere retries an unreadable
  // file on every call and would otherwise repeat the same line.
  if (unreadable_ != text) log_.line(text);
  unreadable_ = text;
}

void FileStateStore::removeStaleTemporaries() {
  const std::string prefix = path_.filename().string() + ".tmp-";
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  // Names are collected before any unlink so the folder is not changed while it is iterated; an
  // iteration error simply ends the scan.
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) stale.push_back(it->path());
  }
  for (const auto& path : stale) {
    if (::unlink(path.c_str()) == 0) {
      log_.line("removed " + path.string() + ", left behind by an interrupted save");
    } else {
      log_.line("cannot remove " + path.string() +
                ", left behind by an interrupted save: " + errnoText(errno));
    }
  }
}

FileStateStore::Stamp FileStateStore::stampNow() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return {};
  Stamp s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  // Nanoseconds in one number, e.g. 5 s and 7 ns give 5000000007, so two writes within one second
  // still give different stamps.
  s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.size = st.st_size;
  return s;
}

void FileStateStore::setAside(const std::string& why) {
  char stamp[32];
  const time_t now = ::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // A second set-aside within the same second gets -2, then -3, and so on up to -999.
  std::filesystem::path aside = path_.string() + ".corrupt-" + stamp;
  for (int n = 2; std::filesystem::exists(aside) && n < 1000; ++n) {
    aside = path_.string() + ".corrupt-" + stamp + "-" + std::to_string(n);
  }
  if (::rename(path_.c_str(), aside.c_str()) == 0) {
    log_.line("state file " + path_.string() + " is unusable (" + why + "); moved it aside to " +
              aside.string() + " and starting with a clean state");
  } else {
    log_.line("state file " + path_.string() + " is unusable (" + why + ") and could not be moved aside (" +
              errnoText(errno) + "); starting with a clean state");
  }
}

std::optional<HelperState> FileStateStore::readOrSetAside() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      unreadable_.clear();
      return std::nullopt;
    }
    // Not ours to judge: the file may be perfectly good, only out of reach.
    markUnreadable(errnoText(errno));
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  bool tooLarge = false;
  bool readError = false;
  // errno is copied here because close() below may change it before the text is made.
  int readErrno = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      readError = true;
      readErrno = errno;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Reading stops once more than 4 MiB has arrived, so an oversized file is never held whole in
    // memory.
    if (static_cast<off_t>(text.size()) > kMaxStateFileBytes) {
      tooLarge = true;
      break;
    }
  }
  ::close(fd);
  if (readError) {
    markUnreadable(errnoText(readErrno));
    return std::nullopt;
  }
  // The bytes were read, so the file is reachable again: from here bad content is set aside rather
  // than kept, and saves are allowed again.
  unreadable_.clear();
  if (tooLarge) {
    setAside("larger than 4 MiB");
    return std::nullopt;
  }
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    setAside("not valid JSON");
    return std::nullopt;
  }
  std::string error;
  auto state = stateFromJson(json, error);
  if (!state) setAside(error);
  return state;
}

HelperState FileStateStore::loadAtStartup() {
  auto lock = lockForChange();
  // Leftover temporaries are removed only under the lock, since a save in another process could be
  // writing its temporary right now.
  if (lock->held()) removeStaleTemporaries();
  auto state = readOrSetAside();
  // Stamped after the read, so a file just set aside is recorded as missing and is not later
  // reloaded as a change made elsewhere.
  known_ = stampNow();
  return state.value_or(HelperState{});
}

std::unique_ptr<StateStore::Lock> FileStateStore::lockForChange() {
  std::string ignored;
  ensureDirectory(dir_, ignored);  // a failure shows up again, and is reported, at save
  return std::make_unique<FileLock>(lockPath_, lockWait_);
}

std::optional<HelperState> FileStateStore::reloadIfChangedElsewhere() {
  const Stamp now = stampNow();
  // An unreadable file is tried again each time: once it can be read, its
  // state comes back in place of what was kept in memory meanwhile.
  if (now == known_ && unreadable_.empty()) return std::nullopt;
  // While unreadable, each call reads again; a read that now succeeds replaces the in-memory
  // state, one that still fails returns nothing.
  if (!unreadable_.empty()) {
    auto state = readOrSetAside();
    known_ = stampNow();
    if (state) log_.line("state file " + path_.string() + " can be read again; reloaded it");
    return state;
  }
  // A file removed by another process is taken as a cleared state, so a clean state is returned
  // rather than nothing.
  if (!now.exists) {
    known_ = now;
    log_.line("state file " + path_.string() + " was removed; starting from a clean state");
    return HelperState{};
  }
  auto state = readOrSetAside();
  known_ = stampNow();
  if (state) log_.line("state file " + path_.string() + " was changed by another process; reloaded it");
  return state;
}

bool FileStateStore::save(const HelperState& state, std::string& error) {
  // Refusing here keeps a file that may be good from being replaced by whatever this process holds
  // in memory.
  if (!unreadable_.empty()) {
    error = "the state file " + path_.string() + " cannot be read, so it is not overwritten";
    return false;
  }
  if (!ensureDirectory(dir_, error)) return false;
  if (!writeFileAtomically(path_, stateToJson(state).dump(2) + "\n", error)) return false;
  // Stamping the file just written keeps reloadIfChangedElsewhere from treating this process's own
  // save as a change made elsewhere.
  known_ = stampNow();
  return true;
}

bool FileStateStore::writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                         std::string& error) {
  const std::filesystem::path dir = path.parent_path();
  // One temporary per process id, so two processes saving at once never share one; O_TRUNC drops a
  // leftover from an earlier process with the same id.
  const std::string temp = path.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + temp + ": " + errnoText(errno);
    return false;
  }
  if (!writeAll(fd, bytes) || ::fsync(fd) != 0) {
    error = "cannot write " + temp + ": " + errnoText(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  if (::close(fd) != 0) {
    error = "cannot write " + temp + ": " + errnoText(errno);
    ::unlink(temp.c_str());
    return false;
  }
  // rename within one folder swaps in the new file in one step; on any earlier failure the
  // temporary is removed and the old file stays as it was.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot replace " + path.string() + ": " + errnoText(errno);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself must reach the disk too, or a crash could bring the old file back.
  const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace vw::helperd
