/*
 * Checks an appcast feed, downloads and verifies an offered bundle, and installs it. Only one
 * check, download or install runs at a time: startJob() refuses while job_ or installing_ is set,
 * and otherwise runs the work on a new thread. Workers hand their results to deliver(), which
 * posts them to the main queue and drops them once the service is gone or the job was cancelled. A
 * download writes its archive beside the bundle and checks its Ed25519 signature over the whole
 * file before unpacking. The unpacked path is then remembered in downloaded_, and install()
 * accepts only that path.
 */
#include "linux/updater/appcast_update_service.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "linux/crypto/signing.h"
#include "linux/http/https_transfer.h"
#include "linux/updater/appcast.h"
#include "linux/updater/archive.h"

namespace vw {
namespace {

// The running kernel's version, without its distribution's suffix
// ("6.1.0-18-amd64" is "6.1.0").
std::string kernelRelease() {
  utsname names{};
  if (::uname(&names) != 0) return "";
  std::string release = names.release;
  // For "6.1.0-18-amd64" the first character outside digits and dots is the '-' at index 5, which
  // gives "6.1.0". A release made only of digits and dots is kept whole (npos).
  return release.substr(0, release.find_first_not_of("0123456789."));
}

// The largest archive the updater downloads, whatever an appcast promises.
constexpr std::uint64_t kMaxArchiveSize = 512ull * 1024 * 1024;

// Whether `signature` is the update key's signature of the whole file at
// `path`, which is mapped rather than read: Ed25519 needs the message whole.
std::optional<bool> fileVerifies(const std::string& path, const std::string& key,
                                 const std::string& signature) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // An empty file gives nullopt, as does a failed fstat; an mmap of length zero would fail anyway.
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (bytes == MAP_FAILED) return std::nullopt;
  // A readable file always yields true or false; nullopt means only that it could not be read or
  // mapped.
  const bool ok = crypto::verify(key, std::string_view(static_cast<const char*>(bytes), size), signature);
  ::munmap(bytes, size);
  return ok;
}

}  // namespace

AppcastUpdateService::AppcastUpdateService(Services services, UpdaterDelegate& delegate)
    : s_(std::move(services)), delegate_(delegate), alive_(std::make_shared<bool>(true)) {
  // An explicitly given feed URL wins over the bundle's Info value. A non-string Info value is
  // ignored.
  feedURL_ = s_.feedURL;
  if (feedURL_.empty())
    if (auto v = s_.bundle->infoValue(kFeedURLKey); v && v->is_string()) feedURL_ = v->get<std::string>();
  // An empty systemVersion defaults to the kernel release, which is what minimum system versions
  // are compared against.
  if (s_.systemVersion.empty()) s_.systemVersion = kernelRelease();
}

AppcastUpdateService::~AppcastUpdateService() {
  *alive_ = false;
  for (auto& [job, thread] : workers_) {
    job->cancelled = true;
    thread.join();
  }
  dropDownloaded();  // never installed
}

void AppcastUpdateService::log(const std::string& text) {
  if (s_.log) s_.log->line(text);
}

std::string AppcastUpdateService::archivePath() const {
  return updater::siblingPath(s_.bundle->bundlePath(), ".vw-update.tar.xz");
}

std::string AppcastUpdateService::unpackPath() const {
  return updater::siblingPath(s_.bundle->bundlePath(), ".vw-update.unpacked");
}

std::shared_ptr<AppcastUpdateService::Job> AppcastUpdateService::startJob(
    const char* what, std::function<void(std::shared_ptr<Job>)> work,
    const std::function<void(std::string)>& busy) {
  // A refusal is answered through the main queue, never inline, just like results are.
  if (job_ || installing_) {
    const std::string why = std::string("cannot ") + what + " while another check, download or install runs";
    s_.executor->post(Queue::Main, [busy, why] { busy(why); });
    return nullptr;
  }
  // Workers that have ended are joined here, on the main thread.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->first->finished) {
      it->second.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto job = std::make_shared<Job>();
  job_ = job;
  // The thread holds its own reference to the Job, so the Job outlives a cancel() that resets
  // job_.
  workers_.emplace_back(job, std::thread([job, work = std::move(work)] {
                          work(job);
                          job->finished = true;
                        }));
  return job;
}

// With `ends`, job_ is cleared only if this job is still the current one, so a job started after a
// cancel keeps its place. Progress reports pass false so the download stays busy.
void AppcastUpdateService::deliver(const std::shared_ptr<Job>& job, std::function<void()> then, bool ends) {
  std::weak_ptr<bool> alive = alive_;
  s_.executor->post(Queue::Main, [this, alive, job, ends, then = std::move(then)] {
    auto a = alive.lock();
    // The weak flag is checked before `this` is touched, because the executor may run this after
    // the service is destroyed.
    if (!a || !*a || job->cancelled) return;
    if (ends && job_ == job) job_.reset();
    then();
  });
}

void AppcastUpdateService::check(CheckDone done) {
  if (!hasFeed()) {
    s_.executor->post(Queue::Main, [done] { done(std::nullopt, "this build names no update feed"); });
    return;
  }
  // The running version is read on the calling thread, before the worker starts.
  const std::string running = updater::runningVersion(*s_.bundle);
  startJob(
      "check",
      [this, done, running](std::shared_ptr<Job> job) {
        std::optional<updater::UpdateOffer> offer;
        std::string error;
        http::HttpsOptions options;
        options.caFile = s_.caFile;
        options.cancelled = &job->cancelled;
        // Only https addresses are fetched. The body is limited to the same 1 MiB the parser
        // accepts.
        if (!http::isHttpsUrl(feedURL_)) {
          error = "the appcast's address is not https://: " + feedURL_;
        } else if (auto fetched = http::fetchHttps(feedURL_, updater::kMaxAppcastSize, options);
                   !fetched.body) {
          error = "cannot fetch the appcast: " + fetched.error;
        } else if (auto parsed = updater::parseAppcast(*fetched.body); !parsed.error.empty()) {
          error = parsed.error;
        } else {
          offer = updater::newestApplicable(parsed.items, running, s_.systemVersion);
        }
        deliver(job, [this, done, offer, error] {
          if (!error.empty()) log("Updater: cannot check for updates: " + error);
          done(offer, error);
        });
      },
      [done](std::string why) { done(std::nullopt, why); });
}

void AppcastUpdateService::download(const updater::UpdateOffer& offer,
                                    std::function<void(updater::UpdateProgress)> progress,
                                    DownloadDone done) {
  const std::string archive = archivePath();
  const std::string unpacked = unpackPath();
  startJob(
      "download",
      [this, offer, progress, done, archive, unpacked](std::shared_ptr<Job> job) {
        // The lock is held for the whole download, so nothing else that takes it touches the
        // archive or unpack paths meanwhile.
        std::lock_guard<std::mutex> disk(*diskLock_);
        const auto cleanUp = [&] {
          s_.files->removeItem(archive);
          s_.files->removeItem(unpacked);
        };
        // Whatever an earlier run left (it crashed or was stopped) goes first.
        cleanUp();
        const auto work = [&]() -> updater::UnpackedBundle {
          std::string why;
          const auto key = updater::updatePublicKey(*s_.bundle, &why);
          if (!key) return {std::nullopt, why};
          if (!http::isHttpsUrl(offer.archiveUrl))
            return {std::nullopt, "the archive's address is not https://: " + offer.archiveUrl};
          // An oversized promise is refused before any network traffic.
          if (offer.length > kMaxArchiveSize)
            return {std::nullopt,
                    "the archive would be larger than " + std::to_string(kMaxArchiveSize) + " bytes"};
          const auto signature = crypto::fromBase64(offer.edSignature);
          if (!signature) return {std::nullopt, "its EdDSA signature is not base64"};
          http::HttpsOptions options;
          options.caFile = s_.caFile;
          options.cancelled = &job->cancelled;
          std::uint64_t reported = 0;
          // A report is sent every 1% of the length, but at least every 64 KiB. For 10,000,000
          // bytes the step is 100,000; for 1,000,000 bytes it is 65,536.
          const std::uint64_t step = std::max<std::uint64_t>(offer.length / 100, 64 * 1024);
          const auto received = [&](std::uint64_t bytes) {
            // The final byte count is always reported, whatever the step.
            if (bytes != offer.length && bytes - reported < step) return;
            reported = bytes;
            deliver(
                job,
                [progress, bytes, total = offer.length] {
                  if (progress) progress({bytes, total});
                },
                /*ends=*/false);
          };
          if (auto error = http::downloadHttps(offer.archiveUrl, archive, offer.length, received, options);
              !error.empty())
            return {std::nullopt, "cannot download the archive: " + error};
          // The whole archive, exactly as long as promised, is checked before
          // any of it is unpacked.
          const auto verified = fileVerifies(archive, *key, *signature);
          // nullopt means the archive could not be read; false means it was read but the signature
          // does not match the update key.
          if (!verified) return {std::nullopt, "cannot read the downloaded archive"};
          if (!*verified) return {std::nullopt, "its EdDSA signature was not made with the update key"};
          auto result = updater::unpackBundleArchive(archive, unpacked);
          // The archive goes as soon as unpacking ends, whether unpacking worked or not.
          s_.files->removeItem(archive);
          if (!result.bundlePath) return result;
          if (auto problem =
                  updater::checkOfferedBundle(s_, *result.bundlePath, offer.version, offer.shortVersion))
            return {std::nullopt, *problem};
          return result;
        };
        auto result = work();
        // After a failure or a cancel, both paths are removed; on success the unpacked bundle
        // stays for install().
        if (!result.bundlePath || job->cancelled) cleanUp();
        // A cancelled job reports nothing at all.
        if (job->cancelled) return;
        deliver(job, [this, offer, done, result] {
          if (result.bundlePath) {
            downloaded_ = *result.bundlePath;
            done(std::filesystem::path(*result.bundlePath), {});
            return;
          }
          log("Updater: not installing " + offer.shortVersion + ": " + result.error);
          done(std::nullopt, result.error);
        });
      },
      [done](std::string why) { done(std::nullopt, why); });
}

// Any finished download is forgotten and removed as well, so install() will refuse it afterwards.
void AppcastUpdateService::cancel() {
  if (job_) {
    job_->cancelled = true;  // the worker removes what it left
    job_.reset();
  }
  dropDownloaded();
}

void AppcastUpdateService::dropDownloaded() {
  if (downloaded_.empty()) return;
  downloaded_.clear();
  s_.files->removeItem(unpackPath());
}

void AppcastUpdateService::install(const updater::UpdateOffer& offer, const std::filesystem::path& bundle,
                                   std::function<void(std::string error)> failed) {
  // Failures are always posted to the main queue, never called inline.
  const auto fail = [&](const std::string& why) {
    s_.executor->post(Queue::Main, [failed, why] {
      if (failed) failed(why);
    });
  };
  if (job_ || installing_) return fail("cannot install while a check, download or install runs");
  // The path must be exactly the string the download recorded.
  if (downloaded_.empty() || bundle.string() != downloaded_)
    return fail("only a bundle the updater downloaded and checked is installed");
  installing_ = true;
  // Clearing it first means the same bundle cannot be installed twice.
  downloaded_.clear();
  log("Updater: installing " + offer.shortVersion + " from " + offer.archiveUrl);
  // The install runs on the calling thread, not on a worker.
  auto error = updater::installBundle(s_, delegate_, bundle.string(), offer.shortVersion);
  // After the swap the folder holds the old copy; after a failure, the rest.
  s_.files->removeItem(unpackPath());
  // After a successful install, installing_ stays set, so this service refuses every later check,
  // download and install.
  if (error) {
    installing_ = false;
    fail(*error);
  }
}

}  // namespace vw
