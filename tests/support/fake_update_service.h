/*
 * A hand-driven UpdateService: check, download and install only record a call string and keep
 * their callbacks. The test later invokes those callbacks through finishCheck, reportProgress,
 * finishDownload and failInstall. Only one pending callback of each kind is kept, so a new call
 * replaces an unfinished one. There is no locking, so every call must come from the one test
 * thread.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "linux/updater/update_service.h"

namespace vw::test {

// An UpdateService the test answers by hand: each call is recorded and its
// callbacks kept until the test finishes the work (on the test's thread,
// which plays the main queue).
class FakeUpdateService : public updater::UpdateService {
 public:
  // UpdateService:
  void check(CheckDone done) override {
    calls.push_back("check");
    checkDone_ = std::move(done);
  }
  void download(const updater::UpdateOffer& offer, std::function<void(updater::UpdateProgress)> progress,
                DownloadDone done) override {
    calls.push_back("download " + offer.version);
    progress_ = std::move(progress);
    downloadDone_ = std::move(done);
  }
  // Dropping the callbacks makes later finishCheck and finishDownload return false; a pending
  // install-failure callback is kept.
  void cancel() override {
    calls.push_back("cancel");
    checkDone_ = nullptr;
    downloadDone_ = nullptr;
    progress_ = nullptr;
  }
  void install(const updater::UpdateOffer& offer, const std::filesystem::path& bundle,
               std::function<void(std::string)> failed) override {
    calls.push_back("install " + offer.version + " " + bundle.string());
    installFailed_ = std::move(failed);
  }

  bool checking() const { return static_cast<bool>(checkDone_); }
  bool downloading() const { return static_cast<bool>(downloadDone_); }
  // Each returns false when there was nothing to finish.
  bool finishCheck(std::optional<updater::UpdateOffer> offer, std::string error = {}) {
    // The callback is moved out and the member cleared before it is called, so a callback that
    // starts a new check leaves that new request pending.
    auto done = std::move(checkDone_);
    checkDone_ = nullptr;
    if (!done) return false;
    done(std::move(offer), std::move(error));
    return true;
  }
  // Progress stays set after each report, so a test can report several steps until finishDownload
  // or cancel clears it.
  bool reportProgress(std::uint64_t received, std::uint64_t total) {
    if (!progress_) return false;
    progress_({received, total});
    return true;
  }
  bool finishDownload(std::optional<std::filesystem::path> bundle, std::string error = {}) {
    auto done = std::move(downloadDone_);
    downloadDone_ = nullptr;
    progress_ = nullptr;
    if (!done) return false;
    done(std::move(bundle), std::move(error));
    return true;
  }
  bool failInstall(std::string error) {
    auto failed = std::move(installFailed_);
    installFailed_ = nullptr;
    if (!failed) return false;
    failed(std::move(error));
    return true;
  }

  std::vector<std::string> calls;

 private:
  CheckDone checkDone_;
  std::function<void(updater::UpdateProgress)> progress_;
  DownloadDone downloadDone_;
  std::function<void(std::string)> installFailed_;
};

}  // namespace vw::test
