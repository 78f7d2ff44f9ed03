#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helperd/engine.h"
#include "helperd/state/state.h"

namespace vw::helperd {

class BlockingWork;
class Log;
class ProviderCatalog;
class SshTunnels;
class SecretStore;
class StateStore;
struct Upstream;

// How long a PAC fetch or a chosen site's request counts as a browser
// using the engine.
inline constexpr double kEngineInUseSeconds = 30 * 60;

// Facts about this helper process, fixed at startup.
struct HelperIdentity {
  std::string version;       // the build's version, as in the bundle's CFBundleShortVersionString
  bool launchAgent = false;  // started by the service manager (XPC_SERVICE_NAME was set)
  int pid = 0;
  double startedAt = 0;  // seconds since 1970
};

// The outcome of one control request, independent of HTTP.
struct Outcome {
  enum class Kind {
    Ok,
    Invalid,      // the request asked for something the helper does not accept
    NotSaved,     // the change could not be stored; nothing changed
    Unavailable,  // the engine could not be brought up
  };
  Kind kind = Kind::Ok;
  nlohmann::json body;  // the reply's JSON object
  static Outcome ok(nlohmann::json body) { return {Kind::Ok, std::move(body)}; }
  static Outcome fail(Kind kind, const std::string& error) {
    return {kind, nlohmann::json{{"ok", false}, {"error", error}}};
  }
};

// The helper's behaviour behind its control interface: the sites, the
// provider choice, the pending seeds, the engine's wanted state, and the
// status record derived from them and from the engine.
//
// Guarantees: a change is applied to the freshest stored state and saved
// before it is reported as done; a change that cannot be saved is undone
// and reported; a refused request changes nothing. Every call and every
// completion runs on the helper's event thread; the store is used only
// through `work` (one job at a time, in order), so a slow disk or a lock
// held by another process never stalls the event thread.
class Helper {
 public:
  using WallClock = std::function<double()>;  // seconds since 1970
  using Done = std::function<void(Outcome)>;  // called exactly once

  // Without `work`, store calls run inline (tests, the fuzzer).
  Helper(HelperIdentity identity, StateStore& store, ProviderCatalog& providers, EngineControl& engine,
         Log& log, WallClock wallClock, BlockingWork* work = nullptr);
  ~Helper();

  // Loads the stored state (blocking, before anything is served), and brings
  // the engine up again when the user had it up before the helper stopped.
  void start();

  void addSite(std::string_view domain, std::string_view cc, std::optional<std::string_view> provider,
               Done done);
  // Forgets a site; removing one that is not there is not an error.
  void removeSite(std::string_view domain, Done done);
  void setPendingSeeds(std::vector<std::string> seeds, std::string intent, Done done);
  Outcome requestOpenOptions();
  // Records that the user wants the engine up, and starts (or restarts) it;
  // `done` gets Ok only when the engine runs and that wish is saved.
  void bringUp(Done done);
  // Called periodically: takes in changes other helper processes stored,
  // brings a wanted engine that is down back up, re-checks a running one.
  void healthTick();

  // Where passwords given through addProvider() go instead of the
  // providers file, and where the file's references to them are looked up
  // (on `work`). Without one, passwords stay in the file.
  void setSecretStore(SecretStore* secrets) { secrets_ = secrets; }

  // Changes to the providers file (see ProviderFile): `entry` is
  // {"id","name","cc","proxy"} by the rules of the file's entries and
  // replaces the provider with its id; "direct" is built in and refused.
  // The password of a login goes to the keyring when one takes it (the
  // file then says "passwordIn": "keyring"), else into the file.
  void addProvider(nlohmann::json entry, Done done);
  // Removing one that is not there is not an error. Its password leaves the keyring too.
  void removeProvider(std::string_view id, Done done);
  // A check through the provider now; Ok with "working" and, when false, "error" and "hint".
  void checkProvider(std::string_view id, Done done);

  // Adds the host key an SSH provider's server presents to known_hosts, when
  // `fingerprint` is the one shown as not known and the server still presents it.
  void acceptHostKey(std::string_view id, std::string_view fingerprint, Done done);
  // The tunnels run for SSH providers: started and ended with the providers
  // file, routed through by their SOCKS ports, shown in the providers list.
  void setSshTunnels(SshTunnels* tunnels);
  // An engine check through a provider's way out, as the engine routed it.
  void recordEngineCheck(const std::string& id, const Upstream& upstream, double at,
                         const std::string& error);

  // The status record as JSON text; rebuilt only when something changed.
  const std::string& statusBody();
  // The providers list as JSON text; re-reads the providers file when it changed.
  std::string providersBody();
  // Called when the providers file brought a different list.
  void setProvidersChanged(std::function<void()> hook) { providersChanged_ = std::move(hook); }

  // The loopback listeners of other users, port and uid.
  using ForeignListeners = std::function<std::vector<std::pair<std::uint16_t, std::uint32_t>>()>;
  // Where another account took a port this helper would have used (a
  // control port before `controlPort`, an engine port before the one in
  // use, or the stored engine port while the engine is not on it), the
  // status record's "problems" say so: the application and the extension
  // skip such a port, and the person should know why the helper is where
  // it is.
  // Who may read the helper's files (see fileModeProblems): checked at
  // start and whenever the status is read, logged when it changes, and
  // listed in the status record's "problems".
  void watchFileModes(std::function<std::vector<std::string>()> check) { fileModes_ = std::move(check); }
  void watchPorts(std::uint16_t controlPort, std::uint16_t firstControlPort, std::uint16_t firstProxyPort,
                  ForeignListeners foreignListeners);

  const HelperState& state() const { return state_; }
  std::uint64_t openOptionsRequests() const { return openOptionsRequests_; }

 private:
  // Runs `apply` on the freshest stored state (off the event thread); saves
  // when it changed the state, keeps the change only when the save
  // succeeded; then `done` on the event thread.
  void change(std::function<Outcome(HelperState&)> apply, Done done);
  nlohmann::ordered_json statusJson() const;
  // Hands the engine the sites and providers to route by, when they changed.
  void syncRoutes();
  // Re-reads the providers file after the helper changed it.
  void providersEdited();
  // The providers list, with what the SSH tunnels say added.
  nlohmann::json providersJson() const;
  // Asks the keyring for the passwords the providers file refers to.
  void fetchSecrets();
  // The providers list's entry of `id`, or null.
  nlohmann::json providerJson(std::string_view id) const;
  void checkFileModes();

  HelperIdentity identity_;
  StateStore& store_;
  ProviderCatalog& providers_;
  EngineControl& engine_;
  Log& log_;
  WallClock wallClock_;
  std::function<void()> providersChanged_;
  SshTunnels* ssh_ = nullptr;
  ForeignListeners foreignListeners_;
  std::function<std::vector<std::string>()> fileModes_;
  std::vector<std::string> fileModeProblems_;
  std::uint16_t controlPort_ = 0;
  std::uint16_t firstControlPort_ = 0;
  std::uint16_t firstProxyPort_ = 0;

  SecretStore* secrets_ = nullptr;
  std::set<std::string> secretsAsked_;  // looked up on `work_` now

  std::unique_ptr<BlockingWork> inlineWork_;
  BlockingWork& work_;

  // Only touched by jobs on `work_`: the state as last loaded or saved.
  HelperState stored_;

  // The event thread's copy of `stored_`, taken after each job.
  HelperState state_;
  std::uint64_t openOptionsRequests_ = 0;
  std::string saveError_;     // the last failed save, until a save succeeds
  std::string storeProblem_;  // what keeps the stored state from being used

  std::uint64_t generation_ = 1;
  std::uint64_t cachedGeneration_ = 0;
  std::uint64_t cachedEngineGeneration_ = 0;
  std::string cachedStatus_;
  std::optional<RoutingInput> routesSent_;
  std::uint64_t cachedSecond_ = 0;
};

}  // namespace vw::helperd
