#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/updater/install.h"
#include "linux/updater/update_service.h"
#include "platform/platform.h"
#include "platform/ui.h"
#include "platform/updater.h"

namespace vw {

// The updater on Linux: checks the appcast the running bundle names under
// "SUFeedURL" (see linux/updater/appcast.h), downloads the offered archive
// over HTTPS, verifies its EdDSA signature with the "SUPublicEDKey" of the
// running bundle before anything of it is unpacked, unpacks it beside the
// running bundle, checks the unpacked bundle (identifier, versions, code
// signature) and installs it on request.
//
// Network and disk work run on a worker thread of the service's own; every
// callback is posted to the main queue of the executor. What a refused,
// cancelled or abandoned download leaves is removed, and so is a downloaded
// bundle that cancel() or the service's end finds not installed; the running
// bundle is not touched before install() swaps the checked copy in. A check or
// download asked for while another runs is answered with an error.
class AppcastUpdateService final : public updater::UpdateService {
 public:
  // What checking and installing an offer needs, and more.
  struct Services : updater::InstallServices {
    Executor* executor = nullptr;
    // The appcast's address; empty: the bundle's SUFeedURL.
    std::string feedURL;
    // A CA certificate file the servers must be issued under instead of the
    // system's CA store; empty: the system's store.
    std::string caFile;
    // The system version that items' minimum system versions are compared
    // with; empty: the running kernel's release.
    std::string systemVersion;
  };

  AppcastUpdateService(Services services, UpdaterDelegate& delegate);
  // Cancels what runs and waits for the worker to stop.
  ~AppcastUpdateService() override;
  AppcastUpdateService(const AppcastUpdateService&) = delete;
  AppcastUpdateService& operator=(const AppcastUpdateService&) = delete;

  // Whether there is an appcast to check at all (development builds name
  // none and never check).
  bool hasFeed() const { return !feedURL_.empty(); }

  // updater::UpdateService:
  void check(CheckDone done) override;
  void download(const updater::UpdateOffer& offer, std::function<void(updater::UpdateProgress)> progress,
                DownloadDone done) override;
  void cancel() override;
  void install(const updater::UpdateOffer& offer, const std::filesystem::path& bundle,
               std::function<void(std::string error)> failed) override;

  static constexpr const char* kFeedURLKey = "SUFeedURL";

 private:
  struct Job {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
  };
  void log(const std::string& text);
  std::shared_ptr<Job> startJob(const char* what, std::function<void(std::shared_ptr<Job>)> work,
                                const std::function<void(std::string)>& busy);
  // Runs `then` on the main queue unless the job was cancelled or the
  // service is gone.
  // `ends`: the job is over once `then` ran.
  void deliver(const std::shared_ptr<Job>& job, std::function<void()> then, bool ends = true);
  // Removes a checked bundle that was not installed.
  void dropDownloaded();
  std::string archivePath() const;
  std::string unpackPath() const;

  Services s_;
  UpdaterDelegate& delegate_;
  std::string feedURL_;
  std::shared_ptr<bool> alive_;
  std::shared_ptr<Job> job_;  // the one running, if any
  std::vector<std::pair<std::shared_ptr<Job>, std::thread>> workers_;
  // Held by a worker while it works on disk, so that a cancelled one has
  // cleaned up before the next one starts.
  std::shared_ptr<std::mutex> diskLock_ = std::make_shared<std::mutex>();
  std::string downloaded_;  // the bundle the last download returned
  bool installing_ = false;
};

}  // namespace vw
