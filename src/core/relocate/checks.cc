// The checks a copy passes before it is installed and relaunched: whose
// bundle it is, whose signature it carries, and that it is no longer marked
// as downloaded.
#include "core/relocate/veldway_relocate.h"

namespace vw {

std::string VeldwayRelocate::expectedIdentifier() const {
  auto identifier = platform_.bundle->bundleIdentifier();
  return identifier ? *identifier : kDefaultIdentifier;
}

std::string VeldwayRelocate::signatureRequirement(const std::string& identifier) {
  return std::string("anchor apple generic and identifier \"") + identifier +
         "\" and certificate leaf[subject.OU] = \"" + kTeamIdentifier + "\"";
}

void VeldwayRelocate::verifyInstalledIdentity(const std::string& bundlePath) {
  auto identifier = platform_.bundle->identifierOfBundleAt(bundlePath);
  if (identifier && *identifier == expectedIdentifier()) return;
  throw RelocateError::untrusted(bundlePath);
}

void VeldwayRelocate::verifySignature(const std::string& bundlePath) {
  SpawnOptions options;
  options.executable = platform_.paths.codesign;
  options.args = {"--verify", "--deep", "--strict", "-R=" + signatureRequirement(expectedIdentifier()),
                  bundlePath};
  options.out = Stdio::null();
  options.err = Stdio::null();
  SpawnResult started = platform_.processes->spawn(options);
  if (!started.process) throw PlatformError(started.error);
  if (started.process->waitUntilExit() != 0) throw RelocateError::untrusted(bundlePath);
}

void VeldwayRelocate::clearQuarantine(const std::string& bundlePath) {
  SpawnOptions options;
  options.executable = platform_.paths.xattr;
  options.args = {"-dr", kQuarantineAttribute, bundlePath};
  SpawnResult started = platform_.processes->spawn(options);
  if (!started.process) throw PlatformError(started.error);
  // The tool fails when there was nothing to delete; what counts is the
  // attribute's absence afterwards, on the bundle's top folder.
  started.process->waitUntilExit();
  if (platform_.files->extendedAttributeSize(bundlePath, kQuarantineAttribute) >= 0)
    throw RelocateError::stillQuarantined(bundlePath);
}

}  // namespace vw
