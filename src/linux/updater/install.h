#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/ui.h"
#include "platform/updater.h"

namespace vw::updater {

// What checking and installing an offered bundle needs; shared by the
// local-feed controller and the appcast service.
struct InstallServices {
  Bundle* bundle = nullptr;  // the running one
  FileSystem* files = nullptr;
  ProcessRunner* processes = nullptr;
  ProcessTable* processTable = nullptr;
  Application* application = nullptr;
  Log* log = nullptr;
  SystemPaths paths;  // sh, open and codesign
  // What codesign must accept of an offered bundle (its -R text). Without
  // one, nothing is installed.
  std::string requirement;
};

// `bundlePath` without ".app", followed by `suffix`: where the updater keeps
// its work beside the running bundle (on the same file system, so the swap
// is one rename).
std::string siblingPath(const std::string& bundlePath, const std::string& suffix);

// The raw Ed25519 key the running bundle's Info.plist holds under
// "SUPublicEDKey", or why there is none.
std::optional<std::string> updatePublicKey(const Bundle& running, std::string* why);

// The running bundle's version as updates are compared with it:
// CFBundleVersion, or CFBundleShortVersionString where there is none.
std::string runningVersion(const Bundle& running);

// Why the bundle at `copy` must not replace the running one, if it must not:
// another identifier, not the versions promised (an empty one is not
// checked), or a code signature that does not satisfy the requirement.
// Blocks while codesign runs.
std::optional<std::string> checkOfferedBundle(const InstallServices& s, const std::string& copy,
                                              const std::string& version, const std::string& shortVersion);

// Installs the checked copy at `staging`: the delegate's willInstallUpdate(),
// the swap with the running bundle (the running bundle's path never lacks a
// whole copy, old or new), the relaunch once this process has exited, and
// the application's termination. On failure the running bundle is as it
// was, `staging` is removed, the delegate's didAbortWithError() has heard of
// it (its hook had run), and the error is returned.
std::optional<std::string> installBundle(const InstallServices& s, UpdaterDelegate& delegate,
                                         const std::string& staging, const std::string& version);

}  // namespace vw::updater
