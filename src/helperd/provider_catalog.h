#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vw::helperd {

class Log;

// A way out for a site's traffic. "direct" (from this machine) is built in and
// always connected; the others come from the user's providers file and are
// upstream proxies, connected while their endpoint accepts connections.
struct Provider {
  std::string id;
  std::string name;
  std::string cc;    // country of the exit, lower case; empty when unknown
  std::string host;  // upstream endpoint; empty for "direct"
  std::uint16_t port = 0;
  bool builtIn = false;
  bool connected = false;
  bool operator==(const Provider&) const = default;
};

inline constexpr std::string_view kDirectProviderId = "direct";

// The providers of ~/.veldway/providers.json (format in docs/helperd.md),
// re-read whenever the file changes, with "direct" always first. A file that
// cannot be used is reported in the log and leaves only "direct"; a bad entry
// is skipped with a log line.
class ProviderCatalog {
 public:
  ProviderCatalog(std::filesystem::path file, Log& log);

  // Re-reads the file when it appeared, disappeared or changed since the last
  // read. True when the list changed.
  bool refresh();
  const std::vector<Provider>& providers() const { return providers_; }
  // Records a reachability check of `id`'s endpoint; true when it changed.
  bool setConnected(std::string_view id, std::string_view host, std::uint16_t port, bool connected);
  // {"providers":[{"id","name","cc","connected"},...]}
  nlohmann::json toJson() const;
  // Moves whenever what toJson() returns may have changed.
  std::uint64_t generation() const { return generation_; }

  // The entries of a providers file's text; `problems` gets one line per
  // skipped entry, or one for a file that cannot be used at all.
  static std::vector<Provider> parse(std::string_view text, std::vector<std::string>& problems);

 private:
  struct Stamp {
    bool exists = false;
    ino_t inode = 0;
    long long mtimeNs = 0;
    off_t size = 0;
    bool operator==(const Stamp&) const = default;
  };

  std::filesystem::path file_;
  Log& log_;
  Stamp stamp_;
  bool loaded_ = false;
  std::vector<Provider> providers_;
  std::uint64_t generation_ = 1;
};

}  // namespace vw::helperd
