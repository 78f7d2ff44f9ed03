#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vw::helperd {

// Where the helper keeps a provider's password instead of the providers
// file: the desktop's keyring. One secret per provider id. Every call may
// block (it is a round trip to another process), so the helper makes them
// only on its worker (see BlockingWork), never on the event thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // False, with why, when the keyring did not take it.
  virtual bool store(const std::string& providerId, const std::string& label, const std::string& password,
                     std::string& why) = 0;
  // The password; nothing with `why` empty when there is none, nothing with
  // `why` set when the keyring could not be asked.
  virtual std::optional<std::string> lookup(const std::string& providerId, std::string& why) = 0;
  // Forgets it; no secret to forget is not an error.
  virtual bool remove(const std::string& providerId, std::string& why) = 0;
};

// The Secret Service of the desktop session (GNOME Keyring, KWallet), over
// the session bus that DBUS_SESSION_BUS_ADDRESS (or $XDG_RUNTIME_DIR/bus)
// names, through libsecret.
std::unique_ptr<SecretStore> makeSecretServiceStore();

}  // namespace vw::helperd
