#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/relocate/relocate_error.h"
#include "platform/platform.h"
#include "platform/ui.h"

namespace vw {

class VeldwayHelper;

// Install-location decisions about a bundle path, and the move of a copy
// that runs from a temporary place into the Applications folder.
class VeldwayRelocate {
 public:
  explicit VeldwayRelocate(Platform& platform);

  // Wired after construction (the supervisor is built on this object's
  // checks): the relocation hands back to the supervisor and ends the
  // application. Required before offerIfNeeded(), relocateAndRelaunch() or
  // relaunch(); each throws std::logic_error when it is missing, so a wiring
  // mistake fails the first launch instead of dropping a step unnoticed.
  void connect(VeldwayHelper& helper, Application& application) {
    helper_ = &helper;
    application_ = &application;
  }

  // Called once an installed copy has passed its checks, right before the
  // relaunch, with the system paths the relaunch is about to use; never
  // after a refused or failed relocation.
  using InstalledHook = std::function<void(const std::string& installedPath, SystemPaths& paths)>;
  void setInstalledHook(InstalledHook hook) { installedHook_ = std::move(hook); }

  // --- Install-location checks (pure, cheap, any thread) ---
  bool isStableInstall(const std::string& bundlePath) const;
  bool needsRelocation(const std::string& bundlePath) const;
  std::optional<std::string> originalURL(const std::string& translocatedPath) const;
  bool recentlyAttempted() const;

  // --- Relocate, verify and relaunch (main thread) ---
  void offerIfNeeded();
  // Throws RelocateError or PlatformError.
  void relocateAndRelaunch(const std::string& bundlePath);
  void verifyInstalledIdentity(const std::string& bundlePath);
  void verifySignature(const std::string& bundlePath);
  void clearQuarantine(const std::string& bundlePath);
  void relaunch(const std::string& bundlePath);

  static constexpr const char* kRelocateAttemptAtKey = "veldway.relocateAttemptAt";
  static constexpr double kRecentWindowSeconds = 60.0;

  // Fixed names in the destination folder, whatever the running bundle is
  // called.
  static constexpr const char* kInstalledName = "Veldway.app";
  static constexpr const char* kStagingName = "Veldway.vw-install.app";
  static constexpr const char* kBackupName = "Veldway.vw-backup.app";
  static constexpr const char* kDefaultIdentifier = "dev.quillfern.Veldway";
  static constexpr const char* kTeamIdentifier = "7KQ4ZP2M9X";
  static constexpr const char* kQuarantineAttribute = "com.apple.quarantine";

  // The code-signature requirement a copy must meet to be installed.
  static std::string signatureRequirement(const std::string& identifier);
  // The shell script that waits for this process to exit (its "$1"), then
  // opens the new copy ("$2") with `openTool`.
  static std::string relaunchScript(const std::string& openTool);

  // Where a copy is installed: the shared Applications folder when this user
  // can create entries in it, else the Applications folder in the home
  // folder, which counts as a stable install just as well (and is made when
  // the relocation needs it).
  std::string destinationFolder() const;
  std::string destinationPath() const;
  std::string stagingPath() const;
  std::string backupPath() const;

 private:
  std::string expectedIdentifier() const;
  void requireConnected(const char* operation) const;
  void restoreInterruptedReplace();
  void installStaging(const std::string& staging, const std::string& destination);
  void log(const std::string& text) const;

  Platform& platform_;
  VeldwayHelper* helper_ = nullptr;
  Application* application_ = nullptr;
  InstalledHook installedHook_;
};

}  // namespace vw
