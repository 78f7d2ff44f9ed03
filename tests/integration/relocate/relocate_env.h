#pragma once

// Real files, real tools and real processes for the relocation: signed test
// bundles on scratch folders, the Linux adapters, and decorators over them
// that record, fail or crash on purpose.

#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "linux/bundle/linux_bundle.h"
#include "linux/files/linux_file_system.h"
#include "linux/process/posix_process_runner.h"
#include "linux/process/proc_process_table.h"
#include "platform/platform.h"
#include "support/fake_application.h"
#include "support/fakes.h"
#include "support/virtual_time.h"

namespace vw::test {

namespace fs = std::filesystem;

inline constexpr const char* kIdentifier = "dev.quillfern.Veldway";
inline constexpr const char* kTeam = "7KQ4ZP2M9X";
inline constexpr const char* kQuarantine = "user.com.apple.quarantine";

inline void writeText(const std::string& path, const std::string& text, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  if (executable)
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a tool and returns its exit status.
inline int run(const std::vector<std::string>& argv) {
  std::string command;
  for (auto& a : argv) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += quoted + "' ";
  }
  command += ">/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs a tool and returns what it printed on standard output, without the
// last line feed; empty when it failed.
inline std::string outputOf(const std::vector<std::string>& argv) {
  std::string command;
  for (auto& a : argv) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += quoted + "' ";
  }
  std::string out;
  if (FILE* pipe = ::popen((command + "2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (::pclose(pipe) != 0) out.clear();
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The build's development signing key and certificate, issued by the root
// the signing tool trusts, and its update key.
inline const std::string kSigningKey = std::string(VW_SIGNING_DIR) + "/team.key";
inline const std::string kSigningCertificate = std::string(VW_SIGNING_DIR) + "/team.pem";
inline const std::string kUpdateKey = std::string(VW_SIGNING_DIR) + "/update.key";

// Signs the bundle with the stand-in signing tool; the team is the
// certificate's.
inline int codesign(const std::string& path, const std::string& identifier = kIdentifier,
                    const std::string& key = kSigningKey,
                    const std::string& certificate = kSigningCertificate) {
  return run({VW_CODESIGN_TOOL, "--sign", "--key", key, "--certificate", certificate, "--identifier",
              identifier, path});
}

// Makes an application bundle at `path` whose version file reads `version`,
// signed with the stand-in signing tool and the development key.
// `extraInfo` is added to Info.plist as it is ("<key>K</key><string>V</string>").
inline void makeSignedBundle(const std::string& path, const std::string& version,
                             const std::string& identifier = kIdentifier, const std::string& extraInfo = "") {
  writeText(path + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>" +
                identifier +
                "</string>"
                "<key>CFBundleShortVersionString</key><string>" +
                version +
                "</string>"
                "<key>CFBundleExecutable</key><string>Veldway</string>" +
                extraInfo + "</dict></plist>\n");
  writeText(path + "/Contents/MacOS/Veldway", "#!/bin/sh\nexit 0\n", true);
  writeText(path + "/Contents/Resources/version.txt", version);
  writeText(path + "/Contents/Resources/bin/veldwayd", "#!/bin/sh\nexit 0\n", true);
  if (codesign(path, identifier) != 0) throw std::runtime_error("could not sign " + path);
}

inline std::string versionAt(const std::string& bundle) {
  if (!fs::exists(bundle + "/Contents/Resources/version.txt")) return "";
  return readText(bundle + "/Contents/Resources/version.txt");
}

// Whether the bundle passes the check the relocation itself makes.
inline bool verifies(const std::string& bundle, const std::string& identifier = kIdentifier) {
  return fs::exists(bundle) && run({VW_CODESIGN_TOOL, "--verify", "--deep", "--strict",
                                    "-R=" + VeldwayRelocate::signatureRequirement(identifier), bundle}) == 0;
}

inline void setQuarantine(const std::string& path) {
  const std::string value = "0083;65f0c1a2;Safari;";
  if (::setxattr(path.c_str(), kQuarantine, value.data(), value.size(), 0) != 0)
    throw std::runtime_error("could not set the quarantine attribute on " + path);
}
inline bool quarantined(const std::string& path) {
  return ::getxattr(path.c_str(), kQuarantine, nullptr, 0) >= 0;
}

// A scratch folder, removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& parent = fs::temp_directory_path().string()) {
    std::string pattern = parent + "/vw-relocate.XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed under " + parent);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Passes everything to another file system.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}
  std::string homeDirectory() const override { return inner_.homeDirectory(); }
  bool exists(const std::string& p) const override { return inner_.exists(p); }
  bool isExecutable(const std::string& p) const override { return inner_.isExecutable(p); }
  bool isWritableDirectory(const std::string& p) const override { return inner_.isWritableDirectory(p); }
  FsError createDirectories(const std::string& p) override { return inner_.createDirectories(p); }
  FsError createFileIfMissing(const std::string& p) override { return inner_.createFileIfMissing(p); }
  FsError writeFileAtomically(const std::string& p, const std::string& d) override {
    return inner_.writeFileAtomically(p, d);
  }
  FsError removeItem(const std::string& p) override { return inner_.removeItem(p); }
  FsError copyItem(const std::string& a, const std::string& b) override { return inner_.copyItem(a, b); }
  FsError moveItem(const std::string& a, const std::string& b) override { return inner_.moveItem(a, b); }
  FsError exchangeItems(const std::string& a, const std::string& b) override {
    return inner_.exchangeItems(a, b);
  }
  std::string resolvingSymlinks(const std::string& p) const override { return inner_.resolvingSymlinks(p); }
  long extendedAttributeSize(const std::string& p, const std::string& n) const override {
    return inner_.extendedAttributeSize(p, n);
  }

 protected:
  FileSystem& inner_;
};

// The real file system with chosen operations failing: an operation whose
// description ("move FROM TO", "exchange A B", "remove P", "copy FROM TO")
// is in the failure list fails with "injected failure" and changes nothing.
class FailingFileSystem : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  void fail(std::string operation) { failing_.insert(std::move(operation)); }
  void failEveryExchange() { noExchange_ = true; }

  FsError removeItem(const std::string& p) override {
    if (failing_.count("remove " + p)) return "injected failure";
    return inner_.removeItem(p);
  }
  FsError copyItem(const std::string& a, const std::string& b) override {
    if (failing_.count("copy " + a + " " + b)) return "injected failure";
    return inner_.copyItem(a, b);
  }
  FsError moveItem(const std::string& a, const std::string& b) override {
    if (failing_.count("move " + a + " " + b)) return "injected failure";
    return inner_.moveItem(a, b);
  }
  FsError exchangeItems(const std::string& a, const std::string& b) override {
    if (noExchange_ || failing_.count("exchange " + a + " " + b)) return "injected failure";
    return inner_.exchangeItems(a, b);
  }

 private:
  std::set<std::string> failing_;
  bool noExchange_ = false;
};

// A child that was never started and has already exited with status 0.
class HeldChild : public ChildProcess {
 public:
  int pid() const override { return 0; }
  bool isRunning() override { return false; }
  void terminate() override {}
  std::string readAllStdout() override { return {}; }
  int waitUntilExit() override { return 0; }
};

// Starts processes for real and records what it was asked to start. Tools
// listed with hold() are not started (the relaunch shell, which would
// otherwise outlive the test); they report a clean exit.
class RecordingRunner : public ProcessRunner {
 public:
  void hold(std::string executable) { held_.insert(std::move(executable)); }
  std::vector<SpawnOptions> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::vector<std::string>> argsOf(const std::string& executable) const {
    std::vector<std::vector<std::string>> out;
    for (auto& r : requests())
      if (r.executable == executable) out.push_back(r.args);
    return out;
  }
  SpawnResult spawn(const SpawnOptions& options) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(options);
    }
    if (held_.count(options.executable)) return {std::make_unique<HeldChild>(), {}};
    return real_.spawn(options);
  }

 private:
  PosixProcessRunner real_;
  std::set<std::string> held_;
  mutable std::mutex mutex_;
  std::vector<SpawnOptions> requests_;
};

// A process table whose own pid is one the test chooses.
class ChosenPidTable : public ProcessTable {
 public:
  explicit ChosenPidTable(int pid) : pid_(pid) {}
  std::optional<std::string> executablePath(int pid) const override { return real_.executablePath(pid); }
  void sendSignal(int pid, int signal) override { real_.sendSignal(pid, signal); }
  int currentPid() const override { return pid_; }
  unsigned currentUid() const override { return real_.currentUid(); }

 private:
  ProcProcessTable real_;
  int pid_;
};

// The relocation of a running copy at `runningBundle`, wired to the real
// adapters, with the destination folder `applicationsDir`. The relaunch shell
// is held back.
struct RelocationRig {
  RelocationRig(const std::string& runningBundle, const std::string& applicationsDir)
      : bundle(runningBundle), failing(files) {
    platform.executor = &time;
    platform.clock = &time;
    platform.defaults = &defaults;
    platform.log = &log;
    platform.bundle = &bundle;
    platform.processes = &processes;
    platform.processTable = &processTable;
    platform.files = &failing;
    platform.translocation = &translocation;
    platform.paths.applicationsDir = applicationsDir;
    platform.paths.codesign = VW_CODESIGN_TOOL;
    platform.paths.xattr = VW_XATTR_TOOL;
    processes.hold(platform.paths.sh);
    relocate.connect(helper, application);
  }

  std::vector<std::string> relaunchedPaths() const {
    std::vector<std::string> out;
    for (auto& args : processes.argsOf(platform.paths.sh)) out.push_back(args.back());
    return out;
  }

  VirtualTime time;
  InMemoryDefaults defaults;
  RecordingLog log;
  LinuxBundle bundle;
  LinuxFileSystem files;
  FailingFileSystem failing;
  RecordingRunner processes;
  ProcProcessTable processTable;
  FakeTranslocation translocation;
  FakeApplication application;
  Platform platform;
  VeldwayRelocate relocate{platform};
  VeldwayHelper helper{platform, relocate};
};

}  // namespace vw::test
