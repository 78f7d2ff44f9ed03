/*
 * Provides helpers for the tool tests: a temporary folder removed with everything in it when the
 * object goes, and a runner that starts a tool with extra environment and returns its exit status
 * and logged output. Further helpers write files and minimal application bundles. Each runTool
 * call makes a ScratchDir of its own for the log, so two runs never share output.
 */
#include "scratch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/e2e.h"

namespace vw::test {
namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& parent) {
  std::string base = parent.empty() ? fs::temp_directory_path().string() : parent;
  std::string pattern = base + "/vw-tools.XXXXXX";
  // mkdtemp creates the folder and overwrites the XXXXXX in the buffer itself, which is why the
  // pattern string becomes the path. An empty parent means the system temporary folder; failure
  // throws.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + base);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails or the folder is
  // already gone.
  fs::remove_all(path_, ec);
}

ToolRun runTool(const std::string& tool, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
  ScratchDir logDir;
  const std::string log = logDir / "output";
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildGuard child = ChildGuard::start(argv, env, log);
  ToolRun run;
  auto status = child.waitForExit(std::chrono::seconds(30));
  // After 30 seconds without an exit, the failure is recorded but the run goes on; status is not
  // assigned, and the output is still read.
  EXPECT_TRUE(status) << tool << " did not finish";
  if (status) run.status = *status;
  // The log must be read here, because logDir removes it when runTool returns.
  run.output = readFile(log);
  return run;
}

void writeFile(const std::string& path, const std::string& contents, bool executable) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  // Sets mode 0750 exactly, replacing the earlier bits; without the flag, an existing file keeps
  // its old mode.
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void writeInfoPlist(const std::string& bundle, const std::string& identifier, const std::string& executable) {
  std::string dict = "  <key>CFBundleIdentifier</key><string>" + identifier + "</string>\n";
  // An empty name leaves CFBundleExecutable out entirely, which open_test relies on to make a
  // bundle found by its folder name.
  if (!executable.empty()) dict += "  <key>CFBundleExecutable</key><string>" + executable + "</string>\n";
  writeFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n" +
                dict + "</dict>\n</plist>\n");
}

void makeBundle(const std::string& bundle, const std::string& identifier, const std::string& executable,
                const std::string& script) {
  writeInfoPlist(bundle, identifier, executable);
  // The same name goes into Info.plist and onto the file in Contents/MacOS, so the bundle is
  // startable under the name it declares.
  writeFile(bundle + "/Contents/MacOS/" + executable, script, /*executable=*/true);
}

}  // namespace vw::test
