// A test host for "Check for Updates…" in the application: VeldwayApp as it
// is wired, on the bundle named on the command line, with the windowless
// stand-in browser, without the launch sequence, and with an update service
// that always finds nothing new (each check is written to standard error as
// "vw-updates-host: check"). A second start with --check-for-updates asks
// the running one to check, as the desktop entry's action does.
//
//   vw-updates-host BUNDLE_PATH [--check-for-updates]
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

#include "app/desktop_entry.h"
#include "app/veldway_app.h"

namespace {

class NothingNewService final : public vw::updater::UpdateService {
 public:
  explicit NothingNewService(vw::Executor& executor) : executor_(executor) {}
  void check(CheckDone done) override {
    std::fprintf(stderr, "vw-updates-host: check\n");
    executor_.post(vw::Queue::Main, [done = std::move(done)] { done(std::nullopt, {}); });
  }
  void download(const vw::updater::UpdateOffer&, std::function<void(vw::updater::UpdateProgress)>,
                DownloadDone done) override {
    executor_.post(vw::Queue::Main, [done = std::move(done)] { done(std::nullopt, "nothing to download"); });
  }
  void cancel() override {}
  void install(const vw::updater::UpdateOffer&, const std::filesystem::path&,
               std::function<void(std::string)> failed) override {
    executor_.post(vw::Queue::Main, [failed = std::move(failed)] { failed("nothing to install"); });
  }

 private:
  vw::Executor& executor_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vw-updates-host BUNDLE_PATH [--check-for-updates]\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "vw-updates-host: cannot open a display\n");
    return 1;
  }
  vw::VeldwayApp::Overrides overrides;
  overrides.bundlePath = argv[1];
  overrides.standInBrowser = true;
  overrides.urlOpener = "/bin/true";
  overrides.runLaunchSequence = false;
  overrides.checkForUpdates = vw::DesktopEntry::asksToCheckForUpdates(argc, argv);
  overrides.updateService = [](vw::VeldwayApp& app) -> std::unique_ptr<vw::updater::UpdateService> {
    return std::make_unique<NothingNewService>(*app.platform().executor);
  };
  return vw::VeldwayApp::launch(overrides);
}
