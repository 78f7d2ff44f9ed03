// The move of a copy that runs from a temporary place (a translocated copy, a
// mounted volume, a Downloads folder) into the Applications folder.
//
// A working install is never lost on the way: the new copy is staged beside
// the destination and checked before anything is replaced, and the old copy
// is swapped out in one atomic step where the file system allows it. Where it
// does not, the old copy is moved aside to the backup name first, and the next
// attempt puts it back if this one died between the two moves.
#include <exception>
#include <stdexcept>
#include <vector>

#include "core/helper/path_util.h"
#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"

namespace vw {
namespace {

// Names the folder this user can install into and no particular tool, so it
// reads true on every desktop.
std::string handInstallAdvice(const std::string& folder) {
  return "\n\nDrag Veldway into " + folder +
         " with your file manager, then open it from there. Until then, the helper will not start again "
         "by itself after you log out or restart.";
}

bool contains(const std::string& s, const char* marker) { return s.find(marker) != std::string::npos; }
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Removes "." and ".." segments the way a file URL is standardized; nothing
// else about the path changes (no symbolic links are resolved).
std::string removeDotSegments(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> kept;
  size_t start = absolute ? 1 : 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != "." && !(segment.empty() && end == path.size())) {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

}  // namespace

std::string VeldwayRelocate::destinationFolder() const {
  const std::string& shared = platform_.paths.applicationsDir;
  if (platform_.files->isWritableDirectory(shared)) return shared;
  return joinPath(platform_.files->homeDirectory(), "Applications");
}
std::string VeldwayRelocate::destinationPath() const { return joinPath(destinationFolder(), kInstalledName); }
std::string VeldwayRelocate::stagingPath() const { return joinPath(destinationFolder(), kStagingName); }
std::string VeldwayRelocate::backupPath() const { return joinPath(destinationFolder(), kBackupName); }

void VeldwayRelocate::log(const std::string& text) const { platform_.log->line(text); }

void VeldwayRelocate::requireConnected(const char* operation) const {
  if (!helper_ || !application_)
    throw std::logic_error(std::string("VeldwayRelocate::") + operation +
                           " needs connect(helper, application) first");
}

void VeldwayRelocate::offerIfNeeded() {
  // Checked on every launch, also when nothing needs moving.
  requireConnected("offerIfNeeded");
  const std::string bundlePath = platform_.bundle->bundlePath();
  if (!needsRelocation(bundlePath)) return;

  // Runs one step after launch, once the current launch step has returned.
  platform_.executor->post(Queue::Main, [this, bundlePath] {
    std::string logged;
    std::string shown;
    try {
      relocateAndRelaunch(bundlePath);
      return;  // the application is terminating
    } catch (const RelocateError& error) {
      logged = error.debugDescription();
      shown = error.localizedDescription();
    } catch (const std::exception& error) {
      logged = error.what();
      shown = error.what();
    }
    log("Veldway: relocation failed: " + logged);
    // The copy stays where it is, so the helper has to come from here.
    VeldwayHelper* helper = helper_;
    platform_.executor->post(Queue::UserInitiated,
                             [helper] { helper->ensureRunning(false, false, [](bool) {}); });
    application_->showWarningAlert("Could not install Veldway",
                                   shown + handInstallAdvice(destinationFolder()), "OK");
  });
}

void VeldwayRelocate::relocateAndRelaunch(const std::string& bundlePath) {
  requireConnected("relocateAndRelaunch");
  FileSystem& files = *platform_.files;

  std::string source = bundlePath;
  if (contains(bundlePath, "/AppTranslocation/")) {
    auto original = originalURL(bundlePath);
    if (!original) throw RelocateError::noOriginal();
    source = removeDotSegments(*original);
  }

  std::string destination;
  if (isStableInstall(source)) {
    // The translocated copy's original already lies in an Applications
    // folder: it only needs checking and unquarantining.
    destination = source;
  } else {
    const std::string folder = destinationFolder();
    destination = joinPath(folder, kInstalledName);
    if (!files.exists(folder)) {
      if (auto error = files.createDirectories(folder)) throw PlatformError(*error);
    }
    restoreInterruptedReplace();
    if (files.exists(destination)) verifyInstalledIdentity(destination);

    const std::string staging = stagingPath();
    files.removeItem(staging);  // a leftover of an interrupted run; failure ignored
    if (auto error = files.copyItem(source, staging)) {
      files.removeItem(staging);
      throw PlatformError(*error);
    }
    try {
      verifySignature(staging);
    } catch (...) {
      files.removeItem(staging);
      throw;
    }
    installStaging(staging, destination);

    // A copy on a disk image cannot be removed; one on a writable volume is
    // cleaned up so the user does not start it again by mistake.
    if (startsWith(source, "/Volumes/")) files.removeItem(source);
  }

  verifySignature(destination);
  clearQuarantine(destination);
  platform_.defaults->set(kRelocateAttemptAtKey, platform_.clock->secondsSince1970());
  if (installedHook_) installedHook_(destination, platform_.paths);
  helper_->stopSpawnedHelperTask();
  log("Veldway: relocated " + bundlePath + " -> " + destination + "; relaunching");
  relaunch(destination);
}

void VeldwayRelocate::installStaging(const std::string& staging, const std::string& destination) {
  FileSystem& files = *platform_.files;
  if (!files.exists(destination)) {
    if (auto error = files.moveItem(staging, destination)) {
      files.removeItem(staging);
      throw PlatformError(*error);
    }
    return;
  }

  const std::string backup = backupPath();
  files.removeItem(backup);  // a leftover of an interrupted run; failure ignored

  // One atomic swap: the destination always holds a whole copy, old or new.
  if (!files.exchangeItems(staging, destination)) {
    files.removeItem(staging);  // now the old copy; failure ignored
    return;
  }

  // Two moves. A crash between them leaves only the backup, which
  // restoreInterruptedReplace() puts back at the start of the next attempt.
  if (auto error = files.moveItem(destination, backup)) {
    files.removeItem(staging);
    throw PlatformError(*error);
  }
  if (auto error = files.moveItem(staging, destination)) {
    files.moveItem(backup, destination);
    files.removeItem(staging);
    throw PlatformError(*error);
  }
  files.removeItem(backup);
}

void VeldwayRelocate::restoreInterruptedReplace() {
  FileSystem& files = *platform_.files;
  const std::string destination = destinationPath();
  const std::string backup = backupPath();
  if (files.exists(destination) || !files.exists(backup)) return;
  // Only our own copy is put back; anything else under that name is left for
  // the usual leftover clean-up.
  auto identifier = platform_.bundle->identifierOfBundleAt(backup);
  if (!identifier || *identifier != expectedIdentifier()) return;
  files.moveItem(backup, destination);
}

}  // namespace vw
