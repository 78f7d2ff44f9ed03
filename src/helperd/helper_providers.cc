// The helper's changes to the providers file, for the control interface.

#include <memory>

#include "helperd/base/blocking_work.h"
#include "helperd/base/log.h"
#include "helperd/engine/upstream/ssh_tunnel.h"
#include "helperd/helper.h"
#include "helperd/state/provider_catalog.h"
#include "helperd/state/provider_file.h"
#include "helperd/state/secret_store.h"
#include "helperd/state/site_rules.h"

namespace vw::helperd {

using nlohmann::json;
using Kind = Outcome::Kind;

// Handles the control interface's edits to the providers file: adding, removing and checking a
// provider, and accepting an SSH host key. Add and remove are split in two by work_.run. The first
// lambda does the file and keyring I/O on the worker and fills a shared Result. The second lambda
// reads that Result, logs, updates the in-memory providers_ and answers done. providersEdited() is
// the common follow-up: when a refresh changes the list, it starts keyring lookups, syncs routes
// and notifies the listener.
void Helper::addProvider(json entry, Done done) {
  std::string id;
  std::string why;
  if (!ProviderFile::validate(entry, id, why)) return done(Outcome::fail(Kind::Invalid, why));
  entry["id"] = id;
  const auto upstream = parseUpstream(entry["proxy"].get<std::string>(), why);
  // The password is set aside for the keyring only when the proxy parses and isolateSites is off.
  // Otherwise it stays empty, and the worker then removes any keyring entry left over for this id.
  const std::string password = upstream && !upstream->isolateSites ? upstream->password : std::string();
  const std::string label = "Veldway provider " + id + " (" + (upstream ? upstream->username : "") + "@" +
                            (upstream ? upstream->host : "") + ")";
  struct Result {
    std::string error;
    bool inKeyring = false;
    std::string keyringWhy;  // why the password stayed in the file
  };
  // The Result is shared by both lambdas, so the worker's findings outlive its lambda and reach
  // the completion.
  auto result = std::make_shared<Result>();
  // Written on the store's worker: fsync (and the keyring) may take a while, and edits queue up in order.
  work_.run(
      [file = ProviderFile(providers_.file()), secrets = secrets_, id, entry, password, label, result] {
        // When the keyring takes the password, the file gets the proxy without it, marked
        // "keyring". When it refuses, the file keeps the password, marked "file", and the reason
        // goes back for logging.
        json written = entry;
        if (!password.empty()) {
          std::string why = "no keyring is set up for the helper";
          if (secrets && secrets->store(id, label, password, why)) {
            written["proxy"] = proxyWithoutPassword(entry["proxy"].get<std::string>());
            written["passwordIn"] = "keyring";
            result->inKeyring = true;
          } else {
            written["passwordIn"] = "file";
            result->keyringWhy = why;
          }
        } else if (secrets) {
          std::string ignored;  // a login given up leaves no password behind
          secrets->remove(id, ignored);
        }
        // The file is written whatever the keyring did. Only this write's error fails the request.
        file.put(id, written, result->error);
      },
      [this, id, password, result, done = std::move(done)] {
        // A failed file write answers NotSaved. A keyring refusal was already absorbed above and
        // is only logged.
        if (!result->error.empty()) {
          log_.line("providers: " + id + " not saved: " + result->error);
          return done(Outcome::fail(Kind::NotSaved, result->error));
        }
        if (!result->keyringWhy.empty()) {
          log_.line("providers: the password of " + id + " is kept in " + providers_.file().string() +
                    ": the keyring did not take it (" + result->keyringWhy + ")");
        }
        log_.line("providers: " + id + " saved" + (result->inKeyring ? ", its password in the keyring" : ""));
        // The cached secret matches where the password now lives: it is set from the keyring copy,
        // or dropped when the file holds the password.
        if (result->inKeyring) {
          providers_.setSecret(id, password, {});
        } else {
          providers_.forgetSecret(id);
        }
        // The list is refreshed before answering, so providerJson(id) below describes the saved
        // entry.
        providersEdited();
        done(Outcome::ok({{"ok", true}, {"provider", providerJson(id)}}));
      });
}

void Helper::removeProvider(std::string_view idText, Done done) {
  const auto id = normalizeProviderId(idText);
  // normalizeProviderId returns an empty optional for text that is not an id.
  if (!id) return done(Outcome::fail(Kind::Invalid, "\"id\" is not a provider id"));
  if (*id == kDirectProviderId)
    return done(Outcome::fail(Kind::Invalid, "\"direct\" is built in and cannot be removed"));
  struct Result {
    bool found = false;
    std::string error;
    std::string secretError;
  };
  auto result = std::make_shared<Result>();
  work_.run(
      [file = ProviderFile(providers_.file()), secrets = secrets_, id = *id, result] {
        // The keyring entry is removed only after the file edit succeeded. A keyring failure is
        // only logged and does not fail the removal.
        file.remove(id, result->found, result->error);
        std::string why;
        if (result->error.empty() && secrets && !secrets->remove(id, why)) result->secretError = why;
      },
      [this, id = *id, result, done = std::move(done)] {
        if (!result->error.empty()) {
          log_.line("providers: " + id + " not removed: " + result->error);
          return done(Outcome::fail(Kind::NotSaved, result->error));
        }
        if (result->found) log_.line("providers: " + id + " removed");
        if (!result->secretError.empty())
          log_.line("providers: could not take the password of " + id +
                    " out of the keyring: " + result->secretError);
        providers_.forgetSecret(id);
        providersEdited();
        // Removing an id that is not in the file still succeeds, with "removed" false.
        done(Outcome::ok({{"ok", true}, {"removed", result->found}}));
      });
}

void Helper::checkProvider(std::string_view idText, Done done) {
  const auto id = normalizeProviderId(idText);
  if (!id) return done(Outcome::fail(Kind::Invalid, "\"id\" is not a provider id"));
  providersBody();  // the freshest list, with an edit by hand
  const Provider* provider = nullptr;
  for (const auto& p : providers_.providers()) {
    // The loop keeps the last match. The pointer stays valid only while providers_ keeps this
    // list.
    if (p.id == *id) provider = &p;
  }
  if (!provider) return done(Outcome::fail(Kind::Invalid, "there is no provider \"" + *id + "\""));
  // Built-in providers are reported working without any check.
  if (provider->builtIn)
    return done(Outcome::ok({{"ok", true}, {"working", true}, {"provider", providerJson(*id)}}));
  // An SSH server whose tunnel is not open has nothing to check through; its own reason says why.
  if (const SshTunnels::State* tunnel =
          ssh_ && provider->kind == UpstreamKind::Ssh ? ssh_->state(*id) : nullptr;
      tunnel && tunnel->phase != SshTunnels::Phase::Up) {
    const std::string why =
        tunnel->reason.empty() ? "the tunnel to the SSH server is not open yet" : tunnel->reason;
    return done(
        Outcome::ok({{"ok", true}, {"working", false}, {"error", why}, {"provider", providerJson(*id)}}));
  }
  // The upstream is copied before the asynchronous check, so the recorded result belongs to what
  // was actually checked.
  const Upstream upstream = provider->upstream();
  engine_.checkProviderNow(*id, [this, id = *id, upstream, done = std::move(done)](const std::string& why) {
    // An empty why means the check passed; it is stored with the wall-clock time.
    providers_.recordCheck(id, upstream, wallClock_(), why);
    ++generation_;
    json body{{"ok", true}, {"working", why.empty()}, {"provider", providerJson(id)}};
    if (!why.empty()) body["error"] = why;
    done(Outcome::ok(std::move(body)));
  });
}

void Helper::fetchSecrets() {
  if (!secrets_) return;
  for (const auto& id : providers_.secretsWanted()) {
    // secretsAsked_ skips ids whose lookup is still running. The completion erases the id, so a
    // later refresh can ask again.
    if (!secretsAsked_.insert(id).second) continue;
    struct Result {
      std::optional<std::string> password;
      std::string why;
    };
    auto result = std::make_shared<Result>();
    work_.run([secrets = secrets_, id, result] { result->password = secrets->lookup(id, result->why); },
              [this, id, result] {
                secretsAsked_.erase(id);
                if (!result->password) {
                  // A lookup that failed without a reason gets a default one, so the log line and
                  // setSecret always carry one.
                  if (result->why.empty()) result->why = "it is not there";
                  log_.line("providers: the password of " + id +
                            " could not be read from the keyring: " + result->why);
                }
                // A missing password is passed on as an empty optional along with the reason.
                providers_.setSecret(id, std::move(result->password), result->why);
                providersEdited();
              });
  }
}

void Helper::providersEdited() {
  // Only a refresh that reports a change triggers the lookups, route sync and callback, which
  // keeps repeated calls cheap.
  if (providers_.refresh()) {
    fetchSecrets();
    syncRoutes();
    if (providersChanged_) providersChanged_();
  }
}

void Helper::acceptHostKey(std::string_view idText, std::string_view fingerprint, Done done) {
  const auto id = normalizeProviderId(idText);
  if (!id) return done(Outcome::fail(Kind::Invalid, "\"id\" is not a provider id"));
  // The fingerprint must be between 1 and 128 characters.
  if (fingerprint.empty() || fingerprint.size() > 128)
    return done(Outcome::fail(Kind::Invalid, "\"fingerprint\" is not a key fingerprint"));
  providersBody();
  // The list is re-read first, so only ids that currently have an SSH tunnel state qualify.
  if (!ssh_ || !ssh_->state(*id))
    return done(Outcome::fail(Kind::Invalid, "there is no SSH provider \"" + *id + "\""));
  ssh_->acceptHostKey(*id, std::string(fingerprint),
                      [this, id = *id, done = std::move(done)](const std::string& error) {
                        ++generation_;
                        // An error from the tunnel answers Invalid, but generation_ has already
                        // been incremented either way.
                        if (!error.empty()) return done(Outcome::fail(Kind::Invalid, error));
                        done(Outcome::ok({{"ok", true}, {"provider", providerJson(id)}}));
                      });
}

json Helper::providerJson(std::string_view id) const {
  // Builds the whole providers list and scans it for the id; returns JSON null when nothing
  // matches.
  const json list = providersJson();
  for (const auto& entry : list["providers"]) {
    if (entry["id"].get_ref<const std::string&>() == id) return entry;
  }
  return nullptr;
}

}  // namespace vw::helperd
