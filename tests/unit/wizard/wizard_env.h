#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "core/wizard/view_controller.h"
#include "support/fake_http.h"
#include "support/fakes.h"
#include "support/journal.h"
#include "support/virtual_time.h"
#include "unit/wizard/wizard_fakes.h"

namespace vw::test {

// A wizard on fakes in virtual time: the window, the page, the desktop
// services and the helper's control ports. The view has loaded but is not on
// screen, so no refresh timer runs unless a test shows it.
class WizardTest : public ::testing::Test {
 protected:
  WizardTest() {
    platform_.executor = &time_;
    platform_.clock = &time_;
    platform_.http = &http_;
    platform_.defaults = &defaults_;
    platform_.log = &log_;
    platform_.bundle = &bundle_;
    platform_.files = &files_;
    platform_.workspace = &workspace_;
    platform_.safari = &safari_;
    platform_.appleScript = &scripts_;
    platform_.serviceManagement = &loginItems_;
    workspace_.installApp("/Applications/Safari.app", "com.apple.Safari");
    vc_ = std::make_unique<ViewController>(platform_, helper_, relocate_, window_, webView_, app_);
    vc_->viewDidLoad();
  }

  // A helper on `port` with `status` (merged over a plain agent record) and a
  // "/providers" answer listing one provider whose "connected" is `provider`.
  void helperOn(int port, const nlohmann::json& status = nlohmann::json::object(), bool provider = true) {
    nlohmann::json record = {{"app", "veldway"}, {"helperVersion", "1.0.0"}, {"launchAgent", true}};
    record.update(status);
    http_.routePath(port, "/status", [record](const HttpRequest&) {
      return std::optional<FakeHttp::Reply>(FakeHttp::Reply{200, record.dump(), Duration::zero()});
    });
    nlohmann::json providers = {{"providers", {{{"id", "mullion"}, {"connected", provider}}}}};
    http_.routePath(port, "/providers", [providers](const HttpRequest&) {
      return std::optional<FakeHttp::Reply>(FakeHttp::Reply{200, providers.dump(), Duration::zero()});
    });
    for (const char* path : {"/pending-seeds", "/add", "/up", "/ui/open-options"}) {
      http_.routePath(port, path, [](const HttpRequest&) {
        return std::optional<FakeHttp::Reply>(FakeHttp::Reply{200, std::string("{}"), Duration::zero()});
      });
    }
  }

  void post(const std::string& name, const std::string& body) { webView_.post(name, body); }
  // Runs everything queued, moving virtual time; only for tests where the
  // refresh timer is off.
  void settle() { ASSERT_TRUE(time_.fastForwardUntilNoTasksRemain(std::chrono::minutes(5))); }
  double now() const { return time_.elapsedSeconds(); }

  std::vector<nlohmann::json> bodiesTo(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& r : http_.requestsTo(path)) out.push_back(r.jsonBody().value_or(nullptr));
    return out;
  }
  std::vector<double> timesOf(const std::string& event) const {
    std::vector<double> out;
    for (auto& e : journal_.entries())
      if (e.event == event) out.push_back(e.at);
    return out;
  }
  size_t pushes() const { return webView_.statePushes().size(); }

  VirtualTime time_;
  Journal journal_{[this] { return time_.elapsedSeconds(); }};
  FakeHttp http_{time_};
  InMemoryDefaults defaults_;
  RecordingLog log_;
  StaticBundle bundle_;
  HomeOnlyFiles files_;
  ScriptedWorkspace workspace_{time_, journal_};
  ScriptedSafari safari_{time_, journal_};
  ScriptedAppleScript scripts_{journal_};
  LoginItemsPane loginItems_{journal_};
  Platform platform_;
  VeldwayRelocate relocate_{platform_};
  VeldwayHelper helper_{platform_, relocate_};
  RecordingWindow window_{journal_};
  RecordingWebView webView_{journal_};
  RecordingApplication app_{journal_};
  std::unique_ptr<ViewController> vc_;
};

}  // namespace vw::test
