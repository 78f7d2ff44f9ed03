#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vw::helperd {

class Log;

// How a provider's upstream proxy is spoken to.
enum class UpstreamKind {
  None,    // "direct": no upstream
  Http,    // an HTTP proxy, reached with CONNECT
  Socks5,  // SOCKS5, host names resolved by the upstream
  Ssh,     // an SSH server: the helper runs `ssh -D` to it and routes through that SOCKS5 port
};

// Where a provider's traffic goes first: the "proxy" of its entry.
struct Upstream {
  UpstreamKind kind = UpstreamKind::None;
  std::string host;  // a DNS name, or an IP address (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string username;  // the login (SOCKS5 user/password, HTTP Basic) when not empty
  std::string password;
  // Tor's SOCKS port: each chosen site gets a login of its own, so that Tor
  // keeps its traffic in circuits of its own (stream isolation).
  bool isolateSites = false;
  // An HTTPS proxy: the HTTP proxy is spoken to inside TLS, its certificate
  // checked against the system's CA store and `host`.
  bool tls = false;
  bool operator==(const Upstream&) const = default;
};

// Tor's SOCKS port on this machine, the way out of the "tor" kind.
inline constexpr std::string_view kTorSocksHost = "127.0.0.1";
inline constexpr std::uint16_t kTorSocksPort = 9050;

// Reads "host:port", "http://[user:password@]host:port",
// "https://[user:password@]host:port", "socks5://[user:password@]host:port",
// "ssh://[user@]host[:port]" (port 22 when none is given; no password, the
// person's own keys log in) or "tor" (user and password
// percent-encoded where they hold ':', '@' or '%'). A SOCKS5 upstream on
// Tor's port of this machine without a login is Tor. Nothing, with `why`,
// for anything else. `why` never repeats the credentials.
// With `passwordElsewhere`, a login may name only its user
// ("http://user@host:port"): the password is kept in the keyring.
std::optional<Upstream> parseUpstream(std::string_view text, std::string& why,
                                      bool passwordElsewhere = false);

// `text` (a valid "proxy") without the password of its login.
std::string proxyWithoutPassword(std::string_view text);

// What a person calls the kind of a way out: "direct", "http", "https", "socks5", "ssh" or "tor".
std::string_view upstreamKindName(const Upstream& upstream);

// A way out for a site's traffic. "direct" (from this machine) is built in and
// always connected; the others come from the user's providers file and are
// upstream proxies, connected while checks through them succeed.
struct Provider {
  std::string id;
  std::string name;
  std::string cc;    // country of the exit, lower case; empty when unknown
  std::string host;  // upstream endpoint; empty for "direct"
  std::uint16_t port = 0;
  UpstreamKind kind = UpstreamKind::None;
  std::string username;  // the login; empty when none
  std::string password;
  bool isolateSites = false;
  bool tls = false;
  // Where the login's password is kept: "keyring" (the desktop's Secret
  // Service; `password` is filled in from there), "file" (in the providers
  // file), empty without a login.
  std::string passwordIn;
  bool passwordFellBack = false;  // the helper put it in the file because no keyring took it
  std::string passwordProblem;    // why the keyring's password is not here
  bool builtIn = false;
  bool connected = false;
  double lastCheckAt = 0;  // seconds since 1970 of the last check; 0 before the first
  std::string lastError;   // why the last check failed; empty after a good one
  Upstream upstream() const { return {kind, host, port, username, password, isolateSites, tls}; }
  bool operator==(const Provider&) const = default;
};

inline constexpr std::string_view kDirectProviderId = "direct";

// What a person can do about the provider in its present state, in plain words.
std::string providerHint(const Provider& p);

// The providers of ~/.veldway/providers.json (format in docs/helperd.md),
// re-read whenever the file changes, with "direct" always first. A file that
// cannot be used is reported in the log and leaves only "direct"; a bad entry
// is skipped with a log line. Either way the reasons are kept for
// /providers until the file changes again.
class ProviderCatalog {
 public:
  ProviderCatalog(std::filesystem::path file, Log& log);

  // Re-reads the file when it appeared, disappeared or changed since the last
  // read. True when the list changed.
  bool refresh();
  const std::vector<Provider>& providers() const { return providers_; }
  const std::filesystem::path& file() const { return file_; }
  // Records a check through `upstream` made at `at` (seconds since 1970),
  // failed with `error` unless it is empty. A check of an upstream the
  // provider no longer has is ignored. True when anything changed.
  bool recordCheck(std::string_view id, const Upstream& upstream, double at, std::string_view error);
  // A password kept in the keyring, as read from there (or put there) by
  // the helper: `password`, or why there is none. The next refresh() reads
  // the file again to apply it.
  void setSecret(const std::string& id, std::optional<std::string> password, const std::string& problem);
  void forgetSecret(const std::string& id) { secrets_.erase(id); }
  // The providers whose password is in the keyring and not known here yet.
  std::vector<std::string> secretsWanted() const;
  // Why entries of the file were skipped, or why the file is not used.
  const std::vector<std::string>& problems() const { return problems_; }
  // {"providers":[{"id","name","cc","connected","type","lastCheckAt","lastError",
  //                "kind","host","port","login","user","checked","state","hint",
  //                "passwordIn","passwordNote"},...],
  //  "problems":[...]}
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
  std::vector<std::string> problems_;
  std::uint64_t generation_ = 1;
  struct Secret {
    std::optional<std::string> password;
    std::string problem;
  };
  std::map<std::string, Secret> secrets_;
};

}  // namespace vw::helperd
