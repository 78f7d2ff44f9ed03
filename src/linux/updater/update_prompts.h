#pragma once

#include <functional>
#include <optional>
#include <string>

#include "linux/updater/update_service.h"

namespace vw::updater {

// What the person sees of the updater: a question, an offer, a progress and
// a few messages. The controller decides when each appears; an adapter draws
// them (GTK windows in the application, a recording fake in tests). Every
// call and every callback runs on the main thread. A callback is called at
// most once.
class UpdatePrompts {
 public:
  enum class OfferChoice { Install, RemindLater, Skip };

  virtual ~UpdatePrompts() = default;

  // Asks whether to look for updates automatically: true for yes, false for
  // no, nothing when the person closed the question without answering.
  virtual void askAutomaticChecks(std::function<void(std::optional<bool> checkAutomatically)> answered) = 0;
  // A check the person asked for is running; `cancel` when they give up.
  virtual void showChecking(std::function<void()> cancel) = 0;
  // A newer version. Closing the window without a choice is RemindLater.
  virtual void showOffer(const UpdateOffer& offer, const std::string& runningVersion,
                         std::function<void(OfferChoice)> chosen) = 0;
  // The download began (replacing the checking window if it is there);
  // `cancel` when the person stops it.
  virtual void showDownloadStarted(const UpdateOffer& offer, std::function<void()> cancel) = 0;
  virtual void showDownloadProgress(const UpdateProgress& progress) = 0;
  // Downloaded and verified; the install runs and cannot be cancelled.
  virtual void showInstalling(const UpdateOffer& offer) = 0;
  // Closes the checking or progress window, if one is on screen.
  virtual void closeProgress() = 0;
  virtual void showUpToDate(const std::string& runningVersion) = 0;
  // `message` says what did not happen, `detail` why.
  virtual void showFailure(const std::string& message, const std::string& detail) = 0;
};

}  // namespace vw::updater
