/*
 * Stores the helper's state as a JSON file in a folder, with a separate lock file whose flock
 * serializes changes between processes. loadAtStartup and reloadIfChangedElsewhere both go through
 * readOrSetAside, which moves any file it cannot use aside with a log line. save replaces the file
 * through a temporary with writeFileAtomically. known_ records the file's device, inode, mtime and
 * size after each load or save, and a different stamp is how a change by another process is
 * noticed.
 */
#include "helperd/state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "helperd/log.h"

namespace vw::helperd {
namespace {

// A state file is a few kilobytes; anything far larger is not ours.
constexpr off_t kMaxStateFileBytes = 4 * 1024 * 1024;

std::string errnoText(int err) { return std::strerror(err); }

class FileLock final : public StateStore::Lock {
 public:
  // Waits without bound for the lock, retrying only when a signal interrupts flock; if the lock
  // file cannot be opened, fd_ stays negative and no lock is taken.
  explicit FileLock(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() override {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }

 private:
  int fd_ = -1;
};

// Loops because write may store fewer bytes than asked; each call resumes after the bytes already
// written, and EINTR retries.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ensureDirectory(const std::filesystem::path& dir, std::string& error) {
  // EEXIST counts as success, so the call is harmless when the folder is already there.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
  error = "cannot create " + dir.string() + ": " + errnoText(errno);
  return false;
}

}  // namespace

FileStateStore::FileStateStore(std::filesystem::path dir, Log& log)
    : dir_(std::move(dir)),
      path_(dir_ / "helperd-state.json"),
      lockPath_(dir_ / "helperd-state.lock"),
      log_(log) {}

FileStateStore::Stamp FileStateStore::stampNow() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return {};
  Stamp s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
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
  std::filesystem::path aside = path_.string() + ".corrupt-" + stamp;
  // A second set-aside within the same second gets -2, then -3, and so on up to -999.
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
    // Only a missing file means a clean start with nothing touched; any other open failure sets
    // the file aside.
    if (errno == ENOENT) return std::nullopt;
    setAside("cannot open: " + errnoText(errno));
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  bool tooLarge = false;
  bool readError = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      readError = true;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Stops once more than 4 MiB has arrived, so an oversized file is never read whole.
    if (static_cast<off_t>(text.size()) > kMaxStateFileBytes) {
      tooLarge = true;
      break;
    }
  }
  ::close(fd);
  if (readError) {
    setAside("cannot read");
    return std::nullopt;
  }
  if (tooLarge) {
    setAside("larger than 4 MiB");
    return std::nullopt;
  }
  // With exceptions off, invalid JSON yields a discarded value, which is checked next.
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
  auto state = readOrSetAside();
  // Stamped after reading, so a file just set aside is recorded as missing and is not later seen
  // as changed elsewhere.
  known_ = stampNow();
  return state.value_or(HelperState{});
}

std::unique_ptr<StateStore::Lock> FileStateStore::lockForChange() {
  std::string ignored;
  ensureDirectory(dir_, ignored);  // a failure shows up again, and is reported, at save
  return std::make_unique<FileLock>(lockPath_);
}

std::optional<HelperState> FileStateStore::reloadIfChangedElsewhere() {
  const Stamp now = stampNow();
  // Equal stamps mean the file is as this process last read or wrote it.
  if (now == known_) return std::nullopt;
  if (!now.exists) {
    known_ = now;
    log_.line("state file " + path_.string() + " was removed; starting from a clean state");
    // A removal elsewhere is taken as a cleared state, so a clean state is returned rather than
    // nothing.
    return HelperState{};
  }
  auto state = readOrSetAside();
  known_ = stampNow();
  if (state) log_.line("state file " + path_.string() + " was changed by another process; reloaded it");
  return state;
}

bool FileStateStore::save(const HelperState& state, std::string& error) {
  if (!ensureDirectory(dir_, error)) return false;
  if (!writeFileAtomically(path_, stateToJson(state).dump(2) + "\n", error)) return false;
  // Stamping the new file keeps this process's own save from looking like a change made elsewhere.
  known_ = stampNow();
  return true;
}

bool FileStateStore::writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                         std::string& error) {
  const std::filesystem::path dir = path.parent_path();
  // The temporary is named by process id, so savers in different processes never write into the
  // same one.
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
  // rename within the folder swaps in the new file in one step; on failure the temporary is
  // removed and the old file is left untouched.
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
