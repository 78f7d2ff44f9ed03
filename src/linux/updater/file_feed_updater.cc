#include "linux/updater/file_feed_updater.h"

#include <fstream>
#include <iterator>
#include <set>

#include "codesign/signature.h"
#include "linux/bundle/linux_bundle.h"
#include "linux/crypto/signing.h"
#include "linux/files/read_file.h"
#include "linux/updater/feed.h"

namespace vw {
namespace {

// Waits (at most 30 s) for the old process to exit, then opens the new copy.
constexpr const char* kRelaunchScript =
    "i=0; while /bin/kill -0 \"$1\" 2>/dev/null && [ $i -lt 300 ]; do /bin/sleep 0.1; i=$((i+1)); done; "
    "exec \"$2\" -n \"$3\"";

std::string siblingPath(const std::string& bundlePath, const std::string& suffix) {
  std::string base = bundlePath;
  const std::string app = ".app";
  if (base.size() > app.size() && base.compare(base.size() - app.size(), app.size(), app) == 0)
    base.resize(base.size() - app.size());
  return base + suffix;
}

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

  std::string stagingPath() const { return siblingPath(s_.bundle->bundlePath(), ".vw-update.app"); }

  // Why the offered bundle, copied to `copy`, must not be installed, if it
  // must not. The update signature comes first: nothing else of the offer
  // is trusted before it holds.
  std::optional<std::string> checkOffer(const updater::FeedItem& item, const std::string& copy) {
    if (auto problem = checkUpdateSignature(item, copy)) return problem;
    LinuxBundle offered(copy);
    if (offered.bundleIdentifier() != s_.bundle->bundleIdentifier()) return "it is another application";
    if (offered.shortVersion() != item.version)
      return "its bundle has version " + offered.shortVersion() + ", not " + item.version;
    SpawnOptions verify;
    verify.executable = s_.paths.codesign;
    if (s_.requirement.empty()) return "no code requirement to check it against";
    verify.args = {"--verify", "--deep", "--strict", "-R=" + s_.requirement, copy};
    verify.in = Stdio::null();
    verify.out = Stdio::null();
    verify.err = Stdio::null();
    SpawnResult started = s_.processes->spawn(verify);
    if (!started.process) return "the signature cannot be checked: " + started.error;
    if (started.process->waitUntilExit() != 0) return "its code signature does not satisfy " + s_.requirement;
    return std::nullopt;
  }

  // Whether the feed's signature of the offered bundle was made with the
  // update key the running bundle names.
  std::optional<std::string> checkUpdateSignature(const updater::FeedItem& item, const std::string& copy) {
    auto keyText = s_.bundle->infoValue(FileFeedUpdaterFactory::kPublicKeyKey);
    if (!keyText || !keyText->is_string())
      return "the running bundle has no SUPublicEDKey to check updates with";
    auto key = crypto::fromBase64(keyText->get<std::string>());
    if (!key || key->size() != crypto::kPublicKeySize)
      return "the running bundle's SUPublicEDKey is not an Ed25519 key";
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

    delegate_.willInstallUpdate();

    if (auto error = replaceBundle(staging)) {
      log("Updater: could not install " + item.version + ": " + *error);
      refused_.insert(item.version);
      installing_ = false;
      // The hook stopped what runs from the bundle; the app goes on running
      // from the old one, so it must get the chance to bring that back.
      delegate_.didAbortWithError("could not install " + item.version + ": " + *error);
      return;
    }
    relaunch();
    if (s_.application) s_.application->terminate();
  }

  // Puts the checked copy at `staging` where the running bundle is; the
  // running bundle's path never lacks a whole copy, old or new.
  std::optional<std::string> replaceBundle(const std::string& staging) {
    FileSystem& files = *s_.files;
    const std::string current = s_.bundle->bundlePath();
    const std::string backup = siblingPath(current, ".vw-update-old.app");
    if (!files.exchangeItems(staging, current)) {
      files.removeItem(staging);  // the old copy now
      return std::nullopt;
    }
    files.removeItem(backup);
    if (auto error = files.moveItem(current, backup)) {
      files.removeItem(staging);
      return error;
    }
    if (auto error = files.moveItem(staging, current)) {
      files.moveItem(backup, current);
      files.removeItem(staging);
      return error;
    }
    files.removeItem(backup);
    return std::nullopt;
  }

  void relaunch() {
    SpawnOptions options;
    options.executable = s_.paths.sh;
    options.args = {"-c",          kRelaunchScript,
                    "sh",          std::to_string(s_.processTable->currentPid()),
                    s_.paths.open, s_.bundle->bundlePath()};
    options.in = Stdio::null();
    options.out = Stdio::null();
    options.err = Stdio::null();
    options.detached = true;
    SpawnResult started = s_.processes->spawn(options);
    if (!started.process) log("Updater: could not relaunch: " + started.error);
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
