// The Secret Service through libsecret: the one file that knows it.

#include <dlfcn.h>
#include <libsecret/secret.h>

#include "helperd/state/secret_store.h"

namespace vw::helperd {
namespace {

constexpr const char* kLibrary = "libsecret-1.so.0";

// libsecret is opened on the first keyring call rather than linked: it
// brings GLib, GIO and libgcrypt along, some 2 MB of a helper that most
// people run without ever storing a password. Only the header is used at
// build time, for the schema's layout and the functions' types.
struct Library {
  using Store = gboolean (*)(const SecretSchema*, const gchar*, const gchar*, const gchar*, GCancellable*,
                             GError**, ...);
  using Lookup = gchar* (*)(const SecretSchema*, GCancellable*, GError**, ...);
  using Clear = gboolean (*)(const SecretSchema*, GCancellable*, GError**, ...);
  using FreePassword = void (*)(gchar*);
  using FreeError = void (*)(GError*);

  Store store = nullptr;
  Lookup lookup = nullptr;
  Clear clear = nullptr;
  FreePassword freePassword = nullptr;
  FreeError freeError = nullptr;
  std::string missing;  // why it cannot be used; empty when it can
};

template <typename Function>
bool bind(void* handle, const char* name, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(handle, name));
  return out != nullptr;
}

const Library& library() {
  // Opened once and kept: GLib is not made to be unloaded.
  static const Library loaded = [] {
    Library lib;
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      lib.missing = std::string("the keyring library ") + kLibrary + " is not installed";
      return lib;
    }
    if (!bind(handle, "secret_password_store_sync", lib.store) ||
        !bind(handle, "secret_password_lookup_sync", lib.lookup) ||
        !bind(handle, "secret_password_clear_sync", lib.clear) ||
        !bind(handle, "secret_password_free", lib.freePassword) || !bind(handle, "g_error_free", lib.freeError))
      lib.missing = std::string("the keyring library ") + kLibrary + " lacks " + ::dlerror();
    return lib;
  }();
  return loaded;
}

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

std::string takeMessage(const Library& lib, GError* error) {
  std::string why = error && error->message ? error->message : "unknown error";
  if (error) lib.freeError(error);
  return why;
}

class SecretServiceStore final : public SecretStore {
 public:
  // SecretStore:
  bool store(const std::string& providerId, const std::string& label, const std::string& password,
             std::string& why) override {
    const Library& lib = library();
    if (!lib.missing.empty()) {
      why = lib.missing;
      return false;
    }
    GError* error = nullptr;
    const gboolean ok = lib.store(providerSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                  nullptr, &error, "provider", providerId.c_str(), nullptr);
    if (ok) return true;
    why = takeMessage(lib, error);
    return false;
  }

  std::optional<std::string> lookup(const std::string& providerId, std::string& why) override {
    const Library& lib = library();
    if (!lib.missing.empty()) {
      why = lib.missing;
      return std::nullopt;
    }
    GError* error = nullptr;
    gchar* password = lib.lookup(providerSchema(), nullptr, &error, "provider", providerId.c_str(), nullptr);
    if (error) {
      why = takeMessage(lib, error);
      return std::nullopt;
    }
    if (!password) return std::nullopt;
    std::string out = password;
    lib.freePassword(password);
    return out;
  }

  bool remove(const std::string& providerId, std::string& why) override {
    const Library& lib = library();
    if (!lib.missing.empty()) {
      why = lib.missing;
      return false;
    }
    GError* error = nullptr;
    lib.clear(providerSchema(), nullptr, &error, "provider", providerId.c_str(), nullptr);
    if (!error) return true;
    why = takeMessage(lib, error);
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
