#pragma once

#include <string>
#include <vector>

namespace vw {

// How the per-user service manager comes back at login, with what the
// platform's own loads then: every property list in ~/Library/LaunchAgents
// and every enabled login item. The desktop starts it through an XDG
// autostart entry (honoured by the GNOME, KDE and Xfce session managers),
// which runs `vw-launchd --login`.
//
// The entry exists exactly while there is something to start: update() writes
// it when the first job that persists appears and removes it when the last
// one is gone. It takes the login-item registry's lock, so it must not be
// called while that lock is held.
class LoginStart {
 public:
  static constexpr const char* kEntryName = "dev.quillfern.veldway-services.desktop";

  // One job to load at login: its property list and, for a login item, the
  // bundle that registered it (empty for a LaunchAgent).
  struct Job {
    std::string plistPath;
    std::string bundlePath;
    bool operator==(const Job&) const = default;
  };

  // What is to be loaded at login for the user whose home is `home`, the
  // LaunchAgents first, each group in name order.
  static std::vector<Job> jobsToLoad(const std::string& home);

  // $XDG_CONFIG_HOME/autostart/<kEntryName>, with the default for `home`.
  static std::string entryPath(const std::string& home);
  // The entry that starts `launchdPath` at login.
  static std::string entryText(const std::string& launchdPath);

  // Writes the entry (where it differs) or removes it, as jobsToLoad() says.
  // False with `error` when the file could not be changed.
  static bool update(const std::string& home, const std::string& launchdPath, std::string* error);
};

}  // namespace vw
