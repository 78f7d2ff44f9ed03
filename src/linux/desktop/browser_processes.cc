#include "linux/desktop/browser_processes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "linux/files/read_file.h"

namespace vw {
namespace {

// The path of the program the process runs (the kernel gives it with every
// symbolic link resolved); empty when unreadable.
std::string exePath(const std::string& procDir) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink((procDir + "/exe").c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<size_t>(n));
  // An upgraded package leaves the running binary marked as deleted.
  const std::string deleted = " (deleted)";
  if (buffer.size() > deleted.size() &&
      buffer.compare(buffer.size() - deleted.size(), deleted.size(), deleted) == 0)
    buffer.resize(buffer.size() - deleted.size());
  return buffer;
}

// The real user id and the parent, from the status file.
bool readStatus(const std::string& procDir, unsigned& uid, int& parent) {
  std::ifstream in(procDir + "/status");
  std::string line;
  bool haveUid = false, haveParent = false;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      char* end = nullptr;
      uid = static_cast<unsigned>(std::strtoul(line.c_str() + 4, &end, 10));
      haveUid = end != line.c_str() + 4;
    } else if (line.rfind("PPid:", 0) == 0) {
      parent = static_cast<int>(std::strtol(line.c_str() + 5, nullptr, 10));
      haveParent = true;
    }
  }
  return haveUid && haveParent;
}

// Absent when the process ended while it was being read.
std::optional<std::vector<std::string>> readArgs(const std::string& procDir) {
  const auto read = readWholeFile(procDir + "/cmdline");
  if (!read) return std::nullopt;
  const std::string& raw = *read;
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

}  // namespace

BrowserProcesses::BrowserProcesses(LocatedBrowser browser, std::string procRoot, unsigned uid)
    : browser_(std::move(browser)),
      names_(browser_.programNames()),
      folders_(browser_.installFolders()),
      procRoot_(std::move(procRoot)),
      uid_(uid == ~0u ? static_cast<unsigned>(::getuid()) : uid) {}

std::vector<BrowserProcesses::Process> BrowserProcesses::scan() const {
  std::vector<Process> out;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot_.c_str()), &::closedir);
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || !end || *end != '\0') continue;
    const std::string procDir = procRoot_ + "/" + entry->d_name;
    Process p;
    unsigned uid = 0;
    if (!readStatus(procDir, uid, p.parent) || uid != uid_) continue;
    p.pid = static_cast<int>(pid);
    const std::string exe = exePath(procDir);
    const auto slash = exe.rfind('/');
    if (slash == std::string::npos) continue;  // a kernel thread, a zombie, or not ours to read
    p.folder = exe.substr(0, slash);
    p.program = exe.substr(slash + 1);
    auto args = readArgs(procDir);
    if (!args) continue;
    p.args = std::move(*args);
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const Process& a, const Process& b) { return a.pid < b.pid; });
  return out;
}

bool BrowserProcesses::runsTheBrowser(const Process& p) const {
  return std::find(names_.begin(), names_.end(), p.program) != names_.end() &&
         std::find(folders_.begin(), folders_.end(), p.folder) != folders_.end();
}

bool BrowserProcesses::isMain(const Process& p) const {
  if (!runsTheBrowser(p)) return false;
  for (const auto& arg : p.args)
    if (arg.rfind("--type=", 0) == 0 || arg == "-contentproc") return false;
  return true;
}

std::vector<int> BrowserProcesses::mainsIn(const std::vector<Process>& all) const {
  std::set<int> browserPrograms;  // every process running the browser's program
  for (const auto& p : all)
    if (runsTheBrowser(p)) browserPrograms.insert(p.pid);
  std::vector<int> out;
  // A process that one of the browser's own processes started is a part of
  // that instance even before it shows its role (Firefox's fork server hands
  // out copies of the main's command line), not a browser of its own.
  for (const auto& p : all)
    if (isMain(p) && !browserPrograms.count(p.parent)) out.push_back(p.pid);
  return out;
}

std::vector<int> BrowserProcesses::mainProcesses() const { return mainsIn(scan()); }

std::vector<int> BrowserProcesses::childrenNamed(const std::string& programName) const {
  const auto all = scan();
  const auto mainList = mainsIn(all);
  const std::set<int> mains(mainList.begin(), mainList.end());
  std::vector<int> out;
  for (const auto& p : all)
    if (p.program == programName && mains.count(p.parent)) out.push_back(p.pid);
  return out;
}

}  // namespace vw
