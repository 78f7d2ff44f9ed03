#pragma once

// Shared by the service manager's integration tests: running the real tools,
// reading what the test child recorded, and stopping the daemon afterwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vw::launchd::test {

namespace fs = std::filesystem;

inline std::string home() {
  const char* h = std::getenv("HOME");
  return h ? h : "/nonexistent";
}
inline std::string uidDomain() { return "gui/" + std::to_string(::getuid()); }

struct RunResult {
  int rc = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program to completion, its output captured through files (no pipe
// can fill up and stall it).
inline RunResult run(const std::vector<std::string>& argv) {
  static std::atomic<int> counter{0};
  std::string base = home() + "/.run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  std::string outPath = base + ".out", errPath = base + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  RunResult result;
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = slurp(outPath);
  result.err = slurp(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return result;
}

inline const std::string& launchctlPath() {
  static const std::string path = VW_TEST_LAUNCHCTL;
  return path;
}
inline const std::string& launchdPath() {
  static const std::string path = VW_TEST_LAUNCHD;
  return path;
}
inline const std::string& childPath() {
  static const std::string path = VW_TEST_CHILD;
  return path;
}

inline RunResult launchctl(std::vector<std::string> args) {
  args.insert(args.begin(), launchctlPath());
  return run(args);
}

// Polls a condition of the real world (a process started, a file written).
// The limit only bounds a failing test; a passing one returns at once.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Running, not a zombie waiting for its parent.
inline bool alive(pid_t pid) {
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// One start of the test child.
struct Record {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t sid = 0;
  long long startNs = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;
};

inline std::vector<Record> records() {
  std::vector<Record> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home() + "/records", ec)) {
    if (entry.path().extension() != ".rec") continue;
    Record r;
    std::istringstream in(slurp(entry.path().string()));
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "pid") r.pid = std::stoi(value);
      if (key == "ppid") r.ppid = std::stoi(value);
      if (key == "sid") r.sid = std::stoi(value);
      if (key == "start_ns") r.startNs = std::stoll(value);
      if (key == "arg") r.args.push_back(value);
      if (key == "cwd") r.cwd = value;
      if (key == "env") {
        auto eq2 = value.find('=');
        if (eq2 != std::string::npos) r.env[value.substr(0, eq2)] = value.substr(eq2 + 1);
      }
    }
    out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.startNs < b.startNs; });
  return out;
}

inline void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A job property list; `extra` is spliced into the dictionary as XML.
inline std::string jobPlist(const std::string& label, const std::vector<std::string>& arguments,
                            const std::string& extra = {}) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>Label</key><string>" +
      label + "</string>\n\t<key>ProgramArguments</key><array>";
  for (const auto& a : arguments) xml += "<string>" + a + "</string>";
  return xml + "</array>\n" + extra + "</dict>\n</plist>\n";
}

// The shipped agent of the application's helper.
inline constexpr const char* kAgentPlist = "dev.quillfern.veldwayd.plist";
inline constexpr const char* kAgentLabel = "dev.quillfern.veldwayd";

// A bundle with the shipped agent property list; its helper is the test child.
inline std::string makeBundle(const std::string& path) {
  const char* source = std::getenv("VW_SOURCE_DIR");
  fs::create_directories(path + "/Contents/Library/LaunchAgents");
  fs::create_directories(path + "/Contents/Resources/bin");
  fs::copy_file(std::string(source ? source : ".") + "/resources/dev.quillfern.veldwayd.plist",
                path + "/Contents/Library/LaunchAgents/" + kAgentPlist, fs::copy_options::overwrite_existing);
  fs::copy_file(childPath(), path + "/Contents/Resources/bin/veldwayd", fs::copy_options::overwrite_existing);
  return path;
}

// The pid the daemon serving $HOME wrote, or -1.
inline pid_t daemonPid() {
  std::string text = slurp(home() + "/.veldway-platform/launchd/launchd.pid");
  return text.empty() ? -1 : std::stoi(text);
}

// Stops the daemon (and with it every job it runs) when the test ends,
// whether it passed or not.
class DaemonStopper {
 public:
  DaemonStopper() { fs::create_directories(home() + "/records"); }
  ~DaemonStopper() { stop(); }
  static void stop() {
    pid_t pid = daemonPid();
    RunResult r = run({launchdPath(), "--shutdown"});
    EXPECT_EQ(r.rc, 0) << r.err;
    if (pid > 0) {
      EXPECT_TRUE(waitUntil([pid] { return !alive(pid); })) << "the daemon did not exit";
    }
  }
};

}  // namespace vw::launchd::test
