/*
 * Stores login item registrations as JSON files and empty marker files under the registry
 * directory, writing each through a temporary file that is synced and renamed into place. Every
 * name-based method first checks isPlainName, so a name cannot reach outside its subdirectory; a
 * failed check makes lookups report absent and writes report false. readRecord rejects any file
 * that is not a JSON object with a known state, a plistName and a label. lock() serialises
 * multi-step updates with flock on registry.lock.
 */
#include "linux/servicemanagement/login_item_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vw {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEnabled = "enabled";
constexpr const char* kRequiresApproval = "requires approval";

// Returns false when the temporary file cannot be created, fully written, synced, closed or
// renamed; mkostemp puts it in the same directory, so rename replaces the target in one step.
bool writeAtomically(const std::string& path, const std::string& data) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // An interrupted write is retried; any other negative or zero result ends the loop as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close runs even after a failed write or fsync, so the descriptor is always released.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<LoginItemRecord> readRecord(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions yields a discarded value for malformed text, which the object check
  // rejects.
  auto json = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  LoginItemRecord record;
  record.plistName = json.value("plistName", std::string());
  record.label = json.value("label", std::string());
  record.bundlePath = json.value("bundle", std::string());
  record.plistPath = json.value("plist", std::string());
  std::string state = json.value("state", std::string());
  // Any state other than the two strings store() writes, a missing one included, makes the whole
  // record unreadable.
  if (state == kEnabled) {
    record.state = LoginItemRecord::State::Enabled;
  } else if (state == kRequiresApproval) {
    record.state = LoginItemRecord::State::RequiresApproval;
  } else {
    return std::nullopt;
  }
  if (record.plistName.empty() || record.label.empty()) return std::nullopt;
  return record;
}

}  // namespace

LoginItemRegistry::LoginItemRegistry(std::string home)
    : dir_(std::move(home) + "/.veldway-platform/loginitems") {}

bool LoginItemRegistry::isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<LoginItemRecord> LoginItemRegistry::find(const std::string& plistName) const {
  if (!isPlainName(plistName)) return std::nullopt;
  auto record = readRecord(dir_ + "/items/" + plistName + ".json");
  // A file whose stored plistName differs from the name it was looked up by is treated as absent.
  if (record && record->plistName != plistName) return std::nullopt;
  return record;
}

std::vector<LoginItemRecord> LoginItemRegistry::all() const {
  std::vector<LoginItemRecord> out;
  std::error_code ec;
  // A missing items directory sets ec and gives an empty range, so all() returns no records;
  // unreadable files are skipped.
  for (const auto& entry : fs::directory_iterator(dir_ + "/items", ec)) {
    if (entry.path().extension() != ".json") continue;
    if (auto record = readRecord(entry.path())) out.push_back(*record);
  }
  return out;
}

bool LoginItemRegistry::store(const LoginItemRecord& record) {
  if (!isPlainName(record.plistName)) return false;
  nlohmann::json json = {
      {"plistName", record.plistName},
      {"label", record.label},
      {"bundle", record.bundlePath},
      {"plist", record.plistPath},
      {"state", record.state == LoginItemRecord::State::Enabled ? kEnabled : kRequiresApproval},
  };
  return writeAtomically(dir_ + "/items/" + record.plistName + ".json", json.dump(2) + "\n");
}

void LoginItemRegistry::remove(const std::string& plistName) {
  if (!isPlainName(plistName)) return;
  std::error_code ec;
  fs::remove(dir_ + "/items/" + plistName + ".json", ec);
}

bool LoginItemRegistry::approvalRequired() const {
  std::error_code ec;
  return fs::exists(dir_ + "/require-approval", ec);
}

// The file's presence is the flag: clearing removes it, and a file already absent counts as
// success since fs::remove reports no error then.
bool LoginItemRegistry::setApprovalRequired(bool required) {
  std::error_code ec;
  if (!required) {
    fs::remove(dir_ + "/require-approval", ec);
    return !ec;
  }
  return writeAtomically(dir_ + "/require-approval", "");
}

bool LoginItemRegistry::isApproved(const std::string& plistName) const {
  std::error_code ec;
  return isPlainName(plistName) && fs::exists(dir_ + "/approved/" + plistName, ec);
}

bool LoginItemRegistry::markApproved(const std::string& plistName) {
  return isPlainName(plistName) && writeAtomically(dir_ + "/approved/" + plistName, "");
}

bool LoginItemRegistry::isDisabled(const std::string& plistName) const {
  std::error_code ec;
  return isPlainName(plistName) && fs::exists(dir_ + "/disabled/" + plistName, ec);
}

bool LoginItemRegistry::setDisabled(const std::string& plistName, bool disabled) {
  if (!isPlainName(plistName)) return false;
  std::error_code ec;
  if (!disabled) {
    fs::remove(dir_ + "/disabled/" + plistName, ec);
    return !ec;
  }
  // Approval is withdrawn first; if that removal fails, no disabled mark is written and false is
  // returned.
  fs::remove(dir_ + "/approved/" + plistName, ec);
  return !ec && writeAtomically(dir_ + "/disabled/" + plistName, "");
}

bool LoginItemRegistry::noteLoginItemsOpened(const std::string& line) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  // Each call opens and closes the log; mode 0600 applies only when the file is created.
  int fd = ::open(openedLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string data = line + "\n";
  // One write with O_APPEND: concurrent openers never interleave a line.
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return ok;
}

// Closing the descriptor releases the flock taken in lock().
LoginItemRegistry::Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

LoginItemRegistry::Lock LoginItemRegistry::lock() const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  // A fresh open file description per lock, so threads of one process
  // exclude each other as well as other processes.
  int fd = ::open((dir_ + "/registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // Retries only a lock interrupted by a signal; a failed open leaves fd at -1, which the
    // destructor skips.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return Lock(fd);
}

}  // namespace vw
