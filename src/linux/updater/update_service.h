#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vw::updater {

// One version on offer in the appcast, as the person is shown it.
struct UpdateOffer {
  std::string title;
  std::string version;           // the build version (compared with CFBundleVersion)
  std::string shortVersion;      // what a person reads ("1.1.0")
  std::string releaseNotesHtml;  // the item's description; may be empty
  std::string releaseNotesUrl;   // a release-notes link; may be empty
  std::string archiveUrl;        // https:// only
  std::uint64_t length = 0;      // exact size of the archive in bytes
  std::string edSignature;       // base64 Ed25519 signature of the archive
  bool operator==(const UpdateOffer&) const = default;
};

struct UpdateProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;  // the offer's length
};

// What checks, downloads and installs updates; the person-facing side (the
// windows, the schedule, skipped versions) drives it. Every callback runs on
// the main queue. At most one check or download at a time.
class UpdateService {
 public:
  virtual ~UpdateService() = default;

  // Fetches the appcast and picks the newest item for this platform that is
  // newer than the running version. No offer and an empty error: up to date.
  using CheckDone = std::function<void(std::optional<UpdateOffer> offer, std::string error)>;
  virtual void check(CheckDone done) = 0;

  // Downloads the offer's archive, verifies its signature, unpacks it and
  // checks the unpacked bundle. `done` gets nothing and an error when any step
  // refused (everything it left on disk is removed by then).
  using DownloadDone = std::function<void(std::optional<std::filesystem::path> bundle, std::string error)>;
  virtual void download(const UpdateOffer& offer, std::function<void(UpdateProgress)> progress,
                        DownloadDone done) = 0;

  // Stops a running check or download; its callback is not called, and what
  // it left on disk is removed.
  virtual void cancel() = 0;

  // Installs a bundle that download() returned: the delegate's
  // willInstallUpdate(), the swap, the relaunch. `failed` is called when the
  // install did not happen (the running copy is as it was).
  virtual void install(const UpdateOffer& offer, const std::filesystem::path& bundle,
                       std::function<void(std::string error)> failed) = 0;
};

}  // namespace vw::updater
