#include "linux/updater/file_feed_updater.h"

#include <fstream>
#include <iterator>
#include <set>

#include "codesign/signature.h"
#include "linux/crypto/signing.h"
#include "linux/files/read_file.h"
#include "linux/updater/feed.h"
#include "linux/updater/install.h"

namespace vw {
namespace {

class FileFeedUpdater final : public UpdaterController {
 public:
  FileFeedUpdater(const FileFeedUpdaterFactory::Services& services, UpdaterDelegate& delegate)
      : s_(services), delegate_(delegate), alive_(std::make_shared<bool>(true)) {}

  ~FileFeedUpdater() override { *alive_ = false; }

  void start() {
    auto feedURL = s_.bundle->infoValue(FileFeedUpdaterFactory::kFeedURLKey);
    if (!feedURL || !feedURL->is_string()) return;  // nowhere to look
    feedPath_ = updater::feedFilePath(feedURL->get<std::string>());
    if (!feedPath_) {
      // An https:// appcast is the appcast service's to check.
      if (feedURL->get<std::string>().rfind("https://", 0) != 0)
        log("Updater: only local feeds are supported, not " + feedURL->get<std::string>());
      return;
    }
    double interval = FileFeedUpdaterFactory::kDefaultCheckIntervalSeconds;
    if (auto v = s_.bundle->infoValue(FileFeedUpdaterFactory::kCheckIntervalKey); v && v->is_number())
      interval = std::max(1.0, v->get<double>());

    std::weak_ptr<bool> alive = alive_;
    auto check = [this, alive] {
      if (auto a = alive.lock(); a && *a) checkForUpdate();
    };
    s_.executor->post(Queue::Main, check);
    timer_ = s_.executor->scheduleRepeating(Queue::Main, seconds(interval), check);
  }

 private:
  void log(const std::string& text) {
    if (s_.log) s_.log->line(text);
  }

  void checkForUpdate() {
    if (installing_) return;
    const auto text = readWholeFile(*feedPath_);
    if (!text) return;  // no feed yet: nothing on offer
    const auto feed = updater::parseFeed(*text, *feedPath_);
    if (!feed.item) {
      log("Updater: cannot read the feed " + *feedPath_ + ": " + feed.error);
      return;
    }
    const auto& item = *feed.item;
    if (updater::compareVersions(item.version, s_.bundle->shortVersion()) <= 0) return;
    if (refused_.count(item.version)) return;
    if (!s_.files->exists(item.bundlePath)) return refuse(item.version, item.bundlePath + " does not exist");

    // Everything is checked on a copy of our own, which is then what gets
    // installed: the offered folder may change after it was looked at.
    const std::string staging = stagingPath();
    s_.files->removeItem(staging);
    if (auto error = s_.files->copyItem(item.bundlePath, staging)) {
      s_.files->removeItem(staging);
      log("Updater: could not install " + item.version + ": " + *error);
      refused_.insert(item.version);
      return;
    }
    if (auto problem = checkOffer(item, staging)) {
      s_.files->removeItem(staging);
      return refuse(item.version, *problem);
    }
    install(item, staging);
  }

  void refuse(const std::string& version, const std::string& reason) {
    log("Updater: not installing " + version + ": " + reason);
    refused_.insert(version);
  }

  std::string stagingPath() const { return updater::siblingPath(s_.bundle->bundlePath(), ".vw-update.app"); }

  // Why the offered bundle, copied to `copy`, must not be installed, if it
  // must not. The update signature comes first: nothing else of the offer
  // is trusted before it holds.
  std::optional<std::string> checkOffer(const updater::FeedItem& item, const std::string& copy) {
    if (auto problem = checkUpdateSignature(item, copy)) return problem;
    return updater::checkOfferedBundle(s_, copy, "", item.version);
  }

  // Whether the feed's signature of the offered bundle was made with the
  // update key the running bundle names.
  std::optional<std::string> checkUpdateSignature(const updater::FeedItem& item, const std::string& copy) {
    std::string why;
    auto key = updater::updatePublicKey(*s_.bundle, &why);
    if (!key) return why;
    if (item.edSignature.empty()) return "the feed gives no edSignature for it";
    auto signature = crypto::fromBase64(item.edSignature);
    if (!signature) return "its edSignature is not base64";
    std::string error;
    auto signedText = codesign::updateSigningText(copy, &error);
    if (!signedText) return "it cannot be read: " + error;
    if (!crypto::verify(*key, *signedText, *signature))
      return "its edSignature was not made with the update key";
    return std::nullopt;
  }

  void install(const updater::FeedItem& item, const std::string& staging) {
    installing_ = true;
    timer_.reset();
    log("Updater: installing " + item.version + " from " + item.bundlePath);
    if (updater::installBundle(s_, delegate_, staging, item.version)) {
      refused_.insert(item.version);
      installing_ = false;
    }
  }

  FileFeedUpdaterFactory::Services s_;
  UpdaterDelegate& delegate_;
  std::shared_ptr<bool> alive_;
  std::optional<std::string> feedPath_;
  TimerPtr timer_;
  bool installing_ = false;
  std::set<std::string> refused_;
};

}  // namespace

UpdaterControllerPtr FileFeedUpdaterFactory::startUpdater(UpdaterDelegate& delegate) {
  auto updater = std::make_unique<FileFeedUpdater>(services_, delegate);
  updater->start();
  return updater;
}

}  // namespace vw
