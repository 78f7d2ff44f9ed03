/*
 * Checks an offered bundle and installs it beside the running one. checkOfferedBundle vets a
 * staged copy by identifier, versions and codesign requirement without changing it. installBundle
 * then tells the delegate, swaps the copy in through replaceBundle, spawns a detached shell that
 * opens the installed bundle once this process ends, and terminates the application. siblingPath
 * names the staging and backup folders next to the running bundle, and updatePublicKey and
 * runningVersion read the running bundle's Info.plist.
 */
#include "linux/updater/install.h"

#include "linux/bundle/linux_bundle.h"
#include "linux/crypto/signing.h"

namespace vw::updater {
namespace {

// Waits (at most 30 s) for the old process to exit, then opens the new copy.
constexpr const char* kRelaunchScript =
    "i=0; while /bin/kill -0 \"$1\" 2>/dev/null && [ $i -lt 300 ]; do /bin/sleep 0.1; i=$((i+1)); done; "
    "exec \"$2\" -n \"$3\"";

void log(const InstallServices& s, const std::string& text) {
  if (s.log) s.log->line(text);
}

std::optional<std::string> replaceBundle(FileSystem& files, const std::string& current,
                                         const std::string& staging) {
  const std::string backup = siblingPath(current, ".vw-update-old.app");
  // A false result from exchangeItems means the two paths were swapped in one step, so `staging`
  // now holds the old bundle and is removed.
  if (!files.exchangeItems(staging, current)) {
    files.removeItem(staging);  // the old copy now
    return std::nullopt;
  }
  // The fallback: a stale backup from an earlier run is cleared first so that moving the current
  // bundle aside can take its name.
  files.removeItem(backup);
  if (auto error = files.moveItem(current, backup)) {
    files.removeItem(staging);
    return error;
  }
  // If the new copy cannot be moved in, the old one is moved back from the backup and the staged
  // copy is removed.
  if (auto error = files.moveItem(staging, current)) {
    files.moveItem(backup, current);
    files.removeItem(staging);
    return error;
  }
  files.removeItem(backup);
  return std::nullopt;
}

void relaunch(const InstallServices& s) {
  SpawnOptions options;
  options.executable = s.paths.sh;
  // Under sh -c the word "sh" becomes $0, so the pid is $1, the open tool $2 and the bundle path
  // $3. The script polls kill -0 every 0.1 s for at most 300 rounds, then execs open -n on the
  // bundle path, which by then holds the new copy.
  options.args = {"-c",         kRelaunchScript,       "sh", std::to_string(s.processTable->currentPid()),
                  s.paths.open, s.bundle->bundlePath()};
  options.in = Stdio::null();
  options.out = Stdio::null();
  options.err = Stdio::null();
  // Detached so that the shell outlives this process, which terminates right after.
  options.detached = true;
  SpawnResult started = s.processes->spawn(options);
  // A failed spawn is only logged; installBundle still terminates the application.
  if (!started.process) log(s, "Updater: could not relaunch: " + started.error);
}

}  // namespace

std::string siblingPath(const std::string& bundlePath, const std::string& suffix) {
  std::string base = bundlePath;
  const std::string app = ".app";
  // "/opt/V.app" with ".vw-update.app" gives "/opt/V.vw-update.app"; a path that doesn't end in
  // ".app", or is exactly ".app", keeps its whole text.
  if (base.size() > app.size() && base.compare(base.size() - app.size(), app.size(), app) == 0)
    base.resize(base.size() - app.size());
  return base + suffix;
}

std::optional<std::string> updatePublicKey(const Bundle& running, std::string* why) {
  auto keyText = running.infoValue("SUPublicEDKey");
  if (!keyText || !keyText->is_string()) {
    *why = "the running bundle has no SUPublicEDKey to check updates with";
    return std::nullopt;
  }
  auto key = crypto::fromBase64(keyText->get<std::string>());
  // The base64 text must decode to exactly crypto::kPublicKeySize bytes.
  if (!key || key->size() != crypto::kPublicKeySize) {
    *why = "the running bundle's SUPublicEDKey is not an Ed25519 key";
    return std::nullopt;
  }
  return key;
}

std::string runningVersion(const Bundle& running) {
  // An empty CFBundleVersion counts as absent.
  if (auto v = running.infoValue("CFBundleVersion"); v && v->is_string() && !v->get<std::string>().empty())
    return v->get<std::string>();
  return running.shortVersion();
}

std::optional<std::string> checkOfferedBundle(const InstallServices& s, const std::string& copy,
                                              const std::string& version, const std::string& shortVersion) {
  LinuxBundle offered(copy);
  if (offered.bundleIdentifier() != s.bundle->bundleIdentifier()) return "it is another application";
  // An empty expected version skips its check; the file-feed controller passes an empty build and
  // so checks only the short version.
  if (!shortVersion.empty() && offered.shortVersion() != shortVersion)
    return "its bundle has version " + offered.shortVersion() + ", not " + shortVersion;
  if (!version.empty() && runningVersion(offered) != version)
    return "its bundle has build " + runningVersion(offered) + ", not " + version;
  // An empty requirement refuses every offer instead of skipping the signature check.
  if (s.requirement.empty()) return "no code requirement to check it against";
  SpawnOptions verify;
  verify.executable = s.paths.codesign;
  verify.args = {"--verify", "--deep", "--strict", "-R=" + s.requirement, copy};
  verify.in = Stdio::null();
  verify.out = Stdio::null();
  verify.err = Stdio::null();
  SpawnResult started = s.processes->spawn(verify);
  if (!started.process) return "the signature cannot be checked: " + started.error;
  // Blocks until codesign exits; any nonzero status refuses the copy.
  if (started.process->waitUntilExit() != 0) return "its code signature does not satisfy " + s.requirement;
  return std::nullopt;
}

std::optional<std::string> installBundle(const InstallServices& s, UpdaterDelegate& delegate,
                                         const std::string& staging, const std::string& version) {
  // Called before the swap so the delegate can stop what runs from the bundle; didAbortWithError
  // below is its counterpart when the swap fails.
  delegate.willInstallUpdate();
  if (auto error = replaceBundle(*s.files, s.bundle->bundlePath(), staging)) {
    const std::string why = "could not install " + version + ": " + *error;
    log(s, "Updater: " + why);
    // The hook stopped what runs from the bundle; the app goes on running
    // from the old one, so it must get the chance to bring that back.
    delegate.didAbortWithError(why);
    return why;
  }
  relaunch(s);
  // Without an application the process keeps running after the shell starts, so the shell waits
  // out its 30 s before it opens the new bundle.
  if (s.application) s.application->terminate();
  return std::nullopt;
}

}  // namespace vw::updater
