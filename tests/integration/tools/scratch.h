#pragma once

#include <map>
#include <string>
#include <vector>

namespace vw::test {

// A scratch folder, removed with everything in it when the test ends.
class ScratchDir {
 public:
  // Under `parent` (the system's temporary folder when empty).
  explicit ScratchDir(const std::string& parent = {});
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// How a stand-in tool ended: its exit status (128+signal if killed) and
// everything it wrote to standard output and error.
struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs `tool` with `args` (and `env` added), waits for it (bounded), and
// stops it if it overruns, so a hanging tool fails the test instead of
// blocking it.
ToolRun runTool(const std::string& tool, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {});

void writeFile(const std::string& path, const std::string& contents, bool executable = false);

// Contents/Info.plist naming `identifier` and, when not empty, `executable`.
void writeInfoPlist(const std::string& bundle, const std::string& identifier, const std::string& executable);

// A minimal application bundle: Contents/Info.plist naming `identifier` and
// `executable`, and Contents/MacOS/<executable> holding `script`.
void makeBundle(const std::string& bundle, const std::string& identifier, const std::string& executable,
                const std::string& script = "#!/bin/sh\nexit 0\n");

}  // namespace vw::test
