// The Secret Service through libsecret: the one file that knows it.

#include <libsecret/secret.h>

#include "helperd/state/secret_store.h"

namespace vw::helperd {
namespace {

// Secrets are found by the provider's id under this schema; the label is
// what a person sees in the keyring's own manager (Seahorse, KWalletManager).
const SecretSchema* providerSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "dev.quillfern.Veldway.Provider";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"provider", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

std::string takeMessage(GError* error) {
  std::string why = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return why;
}

class SecretServiceStore final : public SecretStore {
 public:
  // SecretStore:
  bool store(const std::string& providerId, const std::string& label, const std::string& password,
             std::string& why) override {
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(providerSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   password.c_str(), nullptr, &error, "provider",
                                                   providerId.c_str(), nullptr);
    if (ok) return true;
    why = takeMessage(error);
    return false;
  }

  std::optional<std::string> lookup(const std::string& providerId, std::string& why) override {
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(providerSchema(), nullptr, &error, "provider",
                                                  providerId.c_str(), nullptr);
    if (error) {
      why = takeMessage(error);
      return std::nullopt;
    }
    if (!password) return std::nullopt;
    std::string out = password;
    secret_password_free(password);
    return out;
  }

  bool remove(const std::string& providerId, std::string& why) override {
    GError* error = nullptr;
    secret_password_clear_sync(providerSchema(), nullptr, &error, "provider", providerId.c_str(), nullptr);
    if (!error) return true;
    why = takeMessage(error);
    return false;
  }
};

}  // namespace

std::unique_ptr<SecretStore> makeSecretServiceStore() { return std::make_unique<SecretServiceStore>(); }

}  // namespace vw::helperd

#if defined(__SANITIZE_THREAD__)
// GLib and GDBus are not built for ThreadSanitizer: their threads (the GDBus
// worker, GLib's pools) synchronise through futexes and atomics it cannot
// see, and so look racy to it. What the helper itself does around the
// keyring (one call at a time, on its worker thread) is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libsecret-1.so.0\n";
}
#endif
