/*
 * Reads the providers file into a list of Provider entries, with the built-in direct provider
 * always first. `refresh` stats the file and reparses only when its inode, mtime or size changed
 * or `setSecret` cleared `loaded_`. Each JSON entry is checked by `parse`, whose proxy address
 * goes through `parseUpstream`. Keyring passwords given through `setSecret` are then filled in,
 * and the last check's outcome is kept for entries whose upstream is unchanged. `recordCheck`
 * stores new check outcomes, and `generation_` rises on every visible change so readers of
 * `toJson` can tell a new list from an old one.
 */
#include "helperd/state/provider_catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "helperd/base/log.h"
#include "helperd/state/site_rules.h"

namespace vw::helperd {
namespace {

// A file over 1 MiB is not read at all, and at most 256 entries are accepted; the 256 is also
// spelled out in `parse`'s problem text, so both must change together.
constexpr off_t kMaxProvidersFileBytes = 1024 * 1024;
constexpr size_t kMaxProviders = 256;

// `refresh` puts this entry first, `recordCheck` skips it because it is built in, and `parse`
// reserves its id so no file entry can take it.
Provider directProvider() {
  Provider p;
  p.id = std::string(kDirectProviderId);
  p.name = "Direct (this machine)";
  p.builtIn = true;
  p.connected = true;
  return p;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only meaningful after `isHex` passed; any other character falls through to the upper-case
// branch.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// RFC 3986 percent-decoding; nothing for a broken escape.
std::optional<std::string> percentDecode(std::string_view text) {
  // Example: "a%41b" decodes to "aAb", while "%4" or "%zz" gives nothing. Decoded bytes may be ':'
  // or NUL, which is why callers check for ':' after decoding, not before.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // For "%41" (size 3, i = 0), i + 2 = 2 < 3 passes; for a trailing "%4", i + 2 = 2 is not below
    // 2, so the escape is broken.
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
    i += 2;
  }
  return out;
}

// Only `text` is folded to lower case, so every `prefix` passed must already be lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// "host:port" with a DNS name, an IPv4 address or a bracketed IPv6 address.
bool parseEndpoint(std::string_view text, std::string& host, std::uint16_t& port) {
  // The last ':' is taken, so the colons of a bracketed IPv6 address stay in the host. At most
  // five port digits keep `value` far from overflow, and "0" or "99999" is rejected below.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size() || text.size() - colon - 1 > 5)
    return false;
  unsigned value = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  std::string_view h = text.substr(0, colon);
  // Brackets are stripped from the stored host: "[::1]:8080" gives host "::1". "[]" is too short
  // for this branch and goes to `normalizeDomain`, which then decides.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    const std::string_view inner = h.substr(1, h.size() - 2);
    for (char c : inner) {
      if (!(isHex(c) || c == ':' || c == '.')) return false;
    }
    host = std::string(inner);
  } else {
    const auto name = normalizeDomain(h);
    if (!name) return false;
    host = *name;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

// "[user@]host[:port]" of an ssh:// address. The user name goes to ssh as
// it is; only characters a login name has are taken, so that nothing in it
// reads as an option of ssh's.
std::optional<Upstream> parseSshServer(std::string_view rest, std::string& why) {
  Upstream out;
  out.kind = UpstreamKind::Ssh;
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // The last '@' ends the user part, so an '@' in the user name must be percent-encoded to reach
  // `percentDecode`.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const auto user = percentDecode(rest.substr(0, at));
    if (user && user->find(':') != std::string::npos) {
      why = "has a password; an SSH server is logged in to with your keys or your agent, never a password";
      return std::nullopt;
    }
    // A leading '-' is refused so the name cannot be read as an option; at most 64 characters of
    // letters, digits, '_', '-' and '.' pass.
    const bool usable = user && !user->empty() && user->size() <= 64 && user->front() != '-' &&
                        std::all_of(user->begin(), user->end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '_' || c == '-' || c == '.';
                        });
    if (!usable) {
      why = "has a user name that is not a login name (letters, digits, '.', '_' and '-')";
      return std::nullopt;
    }
    out.username = *user;
    rest.remove_prefix(at + 1);
  }
  // The port is optional: without one, ":22" is meant.
  const bool bracketed = !rest.empty() && rest.front() == '[';
  const size_t colon = rest.rfind(':');
  // In a bracketed host, a colon counts as the port's only right after ']'. "[::1]" has its last
  // colon inside the brackets, so ":22" is added; "[::1]:2222" keeps its port.
  const bool hasPort = colon != std::string_view::npos && (!bracketed || rest[colon - 1] == ']');
  const std::string endpoint = hasPort ? std::string(rest) : std::string(rest) + ":22";
  if (rest.find_first_of("/?#") != std::string_view::npos || !parseEndpoint(endpoint, out.host, out.port)) {
    why = "has no valid host name or [host]:port";
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Tor is stored as SOCKS5 with site isolation, so it is named from that flag. The fallback after
// the switch covers enum values outside the listed ones.
std::string_view upstreamKindName(const Upstream& upstream) {
  switch (upstream.kind) {
    case UpstreamKind::None:
      return "direct";
    case UpstreamKind::Http:
      return upstream.tls ? "https" : "http";
    case UpstreamKind::Socks5:
      return upstream.isolateSites ? "tor" : "socks5";
    case UpstreamKind::Ssh:
      return "ssh";
  }
  return "direct";
}

std::string proxyWithoutPassword(std::string_view text) {
  const size_t scheme = text.find("://");
  const size_t at = text.rfind('@');
  if (scheme == std::string_view::npos || at == std::string_view::npos || at < scheme)
    return std::string(text);
  const size_t colon = text.find(':', scheme + 3);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon)) + std::string(text.substr(at));
}

std::optional<Upstream> parseUpstream(std::string_view text, std::string& why, bool passwordElsewhere) {
  Upstream out;
  std::string_view rest = text;
  // Exactly "tor", in any case, names the local Tor SOCKS port with site isolation;
  // "tor.example:9050" is not matched here because its size is not 3.
  if (text.size() == 3 && startsWithNoCase(text, "tor")) {
    out.kind = UpstreamKind::Socks5;
    out.host = std::string(kTorSocksHost);
    out.port = kTorSocksPort;
    out.isolateSites = true;
    return out;
  }
  if (startsWithNoCase(rest, "http://")) {
    out.kind = UpstreamKind::Http;
    rest.remove_prefix(7);
  } else if (startsWithNoCase(rest, "socks5://")) {
    out.kind = UpstreamKind::Socks5;
    rest.remove_prefix(9);
  } else if (startsWithNoCase(rest, "https://")) {
    out.kind = UpstreamKind::Http;
    out.tls = true;
    rest.remove_prefix(8);
  } else if (startsWithNoCase(rest, "ssh://")) {
    return parseSshServer(rest.substr(6), why);
  } else if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    why = "uses the scheme \"" + std::string(rest.substr(0, std::min<size_t>(scheme, 16))) +
          "\"; only http://, https://, socks5://, ssh:// and tor are supported";
    return std::nullopt;
  } else {
    out.kind = UpstreamKind::Http;
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // "http://host:port/"
  // The last '@' splits the login from the address, so a password may hold an unencoded '@' only
  // if it is also the last one.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    // A login needs the scheme: "user:pw@host:port" alone reads like a typo.
    if (!startsWithNoCase(text, "http://") && !startsWithNoCase(text, "https://") &&
        !startsWithNoCase(text, "socks5://")) {
      why = "has a user name and password but no http://, https:// or socks5:// in front";
      return std::nullopt;
    }
    const std::string_view userInfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const size_t colon = userInfo.find(':');
    const auto user = percentDecode(userInfo.substr(0, colon));
    // Without a ':' there is no password here. It counts as empty only when the entry says the
    // keyring holds it; otherwise the login is refused. "user:@host" is refused below either way.
    const auto password =
        colon == std::string_view::npos
            ? (passwordElsewhere ? std::optional<std::string>("") : std::optional<std::string>())
            : percentDecode(userInfo.substr(colon + 1));
    // RFC 1929 carries each in 1 to 255 bytes; HTTP Basic takes no ':' in the user name.
    if (!user || !password || user->empty() || (password->empty() && colon != std::string_view::npos) ||
        user->size() > 255 || password->size() > 255 ||
        (out.kind == UpstreamKind::Http && user->find(':') != std::string::npos)) {
      why = "has credentials that are not user:password (each 1 to 255 bytes, percent-encoded)";
      return std::nullopt;
    }
    out.username = *user;
    out.password = *password;
  }
  if (rest.find_first_of("/?#") != std::string_view::npos || !parseEndpoint(rest, out.host, out.port)) {
    why = "has no valid host:port";
    return std::nullopt;
  }
  // Tor's SOCKS port named by its address is Tor too, unless a login is given.
  if (out.kind == UpstreamKind::Socks5 && out.username.empty() && out.port == kTorSocksPort &&
      (out.host == kTorSocksHost || out.host == "localhost"))
    out.isolateSites = true;
  return out;
}

ProviderCatalog::ProviderCatalog(std::filesystem::path file, Log& log)
    : file_(std::move(file)), log_(log), providers_{directProvider()} {}

// Returns only the entries that passed; each skipped entry adds one problem naming it by its
// 1-based position, so the person can find it in the file.
std::vector<Provider> ProviderCatalog::parse(std::string_view text, std::vector<std::string>& problems) {
  std::vector<Provider> out;
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    problems.push_back("not a JSON object");
    return out;
  }
  auto list = json.find("providers");
  if (list == json.end() || !list->is_array()) {
    problems.push_back("\"providers\" is not an array");
    return out;
  }
  // Seeded with the direct id, so a file entry claiming it is reported as a repeat.
  std::set<std::string> seen{std::string(kDirectProviderId)};
  size_t index = 0;  // shown counting from 1, as a person counts entries
  for (const auto& entry : *list) {
    const std::string where = "entry " + std::to_string(++index);
    // Checked before an entry is validated, so the cap counts accepted entries: an invalid entry
    // does not use up one of the 256 places.
    if (out.size() >= kMaxProviders) {
      problems.push_back("more than 256 providers; the rest are ignored");
      break;
    }
    if (!entry.is_object()) {
      problems.push_back(where + " is not an object");
      continue;
    }
    auto id = entry.find("id");
    const auto normalized = (id != entry.end() && id->is_string())
                                ? normalizeProviderId(id->get_ref<const std::string&>())
                                : std::nullopt;
    if (!normalized) {
      problems.push_back(where + " has no valid \"id\"");
      continue;
    }
    if (!seen.insert(*normalized).second) {
      problems.push_back(where + " repeats the id \"" + *normalized + "\"");
      continue;
    }
    Provider p;
    p.id = *normalized;
    p.name = p.id;
    if (auto name = entry.find("name"); name != entry.end()) {
      if (!name->is_string() || name->get_ref<const std::string&>().size() > 256) {
        problems.push_back(where + " has a \"name\" that is not a short string");
        continue;
      }
      // An empty name keeps the id as the name.
      if (!name->get_ref<const std::string&>().empty()) p.name = name->get<std::string>();
    }
    if (auto cc = entry.find("cc"); cc != entry.end()) {
      const auto code =
          cc->is_string() ? normalizeCountryCode(cc->get_ref<const std::string&>()) : std::nullopt;
      if (!code) {
        problems.push_back(where + " has a \"cc\" that is not a two-letter country code");
        continue;
      }
      p.cc = *code;
    }
    auto proxy = entry.find("proxy");
    if (proxy == entry.end()) {
      problems.push_back(where + " (\"" + p.id + "\") has no \"proxy\"");
      continue;
    }
    // "keyring": the password of the login is kept in the desktop's keyring;
    // "file": the helper kept it here because no keyring took it.
    std::string passwordIn;
    if (auto in = entry.find("passwordIn"); in != entry.end()) {
      if (!in->is_string() || (*in != "keyring" && *in != "file")) {
        problems.push_back(where + " (\"" + p.id +
                           "\") has a \"passwordIn\" that is not \"keyring\" or \"file\"");
        continue;
      }
      passwordIn = in->get<std::string>();
    }
    std::string why;
    // Only "keyring" lets a login without a password through; "file" requires the password to be
    // written in "proxy".
    const auto upstream =
        proxy->is_string() ? parseUpstream(proxy->get_ref<const std::string&>(), why, passwordIn == "keyring")
                           : std::nullopt;
    if (!upstream) {
      problems.push_back(where + " (\"" + p.id + "\"): \"proxy\" " +
                         (proxy->is_string() ? why : std::string("is not a string")));
      continue;
    }
    p.host = upstream->host;
    p.port = upstream->port;
    p.kind = upstream->kind;
    p.username = upstream->username;
    p.password = upstream->password;
    p.isolateSites = upstream->isolateSites;
    p.tls = upstream->tls;
    // An SSH server's login is the person's own keys: there is no password to
    // keep anywhere, nor to ask the keyring for.
    if (!p.username.empty() && !p.isolateSites && p.kind != UpstreamKind::Ssh) {
      // A password written in "proxy" is used, whatever else the entry says.
      p.passwordIn = p.password.empty() ? "keyring" : "file";
      // An entry that says "file" only parses with a written password, so this flag is set only
      // together with "file" above.
      p.passwordFellBack = passwordIn == "file";
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool ProviderCatalog::refresh() {
  struct stat st {};
  Stamp now;
  // A missing file leaves `now.exists` false, which equals any earlier missing-file stamp and so
  // is read once.
  if (::stat(file_.c_str(), &st) == 0) {
    now.exists = true;
    now.inode = st.st_ino;
    now.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    now.size = st.st_size;
  }
  // The same stamp after a load means the file is unchanged, and nothing is read or compared.
  if (loaded_ && now == stamp_) return false;
  loaded_ = true;
  stamp_ = now;

  std::vector<Provider> next{directProvider()};
  std::vector<std::string> problems;
  // A missing file leaves only the direct provider and logs nothing.
  if (now.exists) {
    if (now.size > kMaxProvidersFileBytes) {
      problems.push_back("larger than 1 MiB");
    } else {
      std::ifstream in(file_, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // `in` is tested after the copy, so both a failed open and a failed read land here.
      if (!in) {
        problems.push_back("cannot be read");
      } else {
        for (auto& p : parse(text.str(), problems)) next.push_back(std::move(p));
      }
    }
    for (const auto& problem : problems) log_.line("providers file " + file_.string() + ": " + problem);
    log_.line("providers: " + std::to_string(next.size()) + " (with \"direct\") from " + file_.string());
  }
  // A password the keyring gave is filled in by id; a failed lookup leaves the password empty and
  // keeps its reason for `passwordNote`.
  for (auto& p : next) {
    if (p.passwordIn != "keyring") continue;
    const auto secret = secrets_.find(p.id);
    if (secret == secrets_.end()) continue;
    if (secret->second.password) {
      p.password = *secret->second.password;
    } else {
      p.passwordProblem = secret->second.problem;
    }
  }
  // An entry whose upstream did not change keeps its last check's outcome.
  for (auto& p : next) {
    for (const auto& old : providers_) {
      if (!p.builtIn && old.id == p.id && old.upstream() == p.upstream()) {
        p.connected = old.connected;
        p.lastCheckAt = old.lastCheckAt;
        p.lastError = old.lastError;
      }
    }
  }
  // Rewriting the file with the same content changes the stamp and forces a reparse, but equal
  // results return false and leave `generation_` alone.
  if (next == providers_ && problems == problems_) return false;
  providers_ = std::move(next);
  problems_ = std::move(problems);
  ++generation_;
  return true;
}

// A null `password` records that the keyring could not give it, with `problem` as the reason.
void ProviderCatalog::setSecret(const std::string& id, std::optional<std::string> password,
                                const std::string& problem) {
  secrets_[id] = Secret{std::move(password), problem};
  // Clearing `loaded_` makes the next `refresh` reparse even with an unchanged stamp.
  loaded_ = false;  // the file's entries again, with the password
}

// A failed lookup also counts as answered, since `setSecret` stores it, so the same provider is
// not asked for again.
std::vector<std::string> ProviderCatalog::secretsWanted() const {
  std::vector<std::string> out;
  for (const auto& p : providers_) {
    if (p.passwordIn == "keyring" && !secrets_.contains(p.id)) out.push_back(p.id);
  }
  return out;
}

// Only the provider with this id and this very upstream is updated, so a check started before the
// entry's address changed is dropped. Returns whether anything changed.
bool ProviderCatalog::recordCheck(std::string_view id, const Upstream& upstream, double at,
                                  std::string_view error) {
  for (auto& p : providers_) {
    if (p.builtIn || p.id != id || !(p.upstream() == upstream)) continue;
    const bool connected = error.empty();
    // A new `at` alone counts as a change, so every finished check raises `generation_`, but the
    // log line is written only when working flips.
    const bool changed = p.connected != connected || p.lastError != error || p.lastCheckAt != at;
    if (p.connected != connected) {
      log_.line("provider " + p.id + (connected ? " works through " : " does not work through ") + p.host +
                ":" + std::to_string(p.port) + (connected ? std::string() : ": " + std::string(error)));
    }
    p.connected = connected;
    p.lastCheckAt = at;
    p.lastError = std::string(error);
    if (changed) ++generation_;
    return changed;
  }
  return false;
}

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// The order of the tests matters: Tor's own case comes before the general "cannot connect", and
// the login cases come before the connection ones.
std::string providerHint(const Provider& p) {
  if (p.builtIn) return "Always available; it routes nothing through another country.";
  // Together with the built-in case, this is the negation of `checked` in `toJson`; the two must
  // agree.
  if (p.lastCheckAt <= 0 && !p.connected && p.lastError.empty()) return "Not checked yet: check it now.";
  if (p.connected) return "Works; nothing to do.";
  const std::string_view error = p.lastError;
  if (contains(error, "certificate is not for"))
    return "The proxy's certificate was issued for another name: enter the name it was issued for.";
  if (contains(error, "certificate is not trusted"))
    return "The proxy's certificate could not be verified: check the address, or add the authority that "
           "issued it to this computer's trusted certificates.";
  // Some proxies answer a wrong login with 401 rather than 407.
  if (contains(error, "(407") || contains(error, "(401") || contains(error, "user name and password") ||
      contains(error, "ways to log in"))
    return "The proxy did not accept the login: check the user name and password.";
  if (p.isolateSites && (contains(error, "cannot connect") || contains(error, "closed during")))
    return "Tor does not answer on 127.0.0.1:9050: install Tor and start it, then check again.";
  if (contains(error, "cannot resolve") || contains(error, "no address for"))
    return "The proxy's host name is not found: check the address, and that this computer is online.";
  if (contains(error, "cannot connect") || contains(error, "does not speak") ||
      contains(error, "did not answer"))
    return "Nothing usable answers at that address and port: check them, and that the proxy runs.";
  if (contains(error, "within the time limit"))
    return "The proxy did not answer in time: check that it runs and can be reached from here.";
  if (contains(error, "would not connect") || contains(error, "refused"))
    return "The proxy works but did not reach the site: try again later, or use another provider.";
  return "Check the address, then check it again.";
}

namespace {

// Where the password is, in a sentence for the control center.
std::string passwordNote(const Provider& p) {
  // Gives nothing for a provider with no login, or whose password needs no keeping, such as Tor or
  // SSH.
  if (p.passwordIn == "keyring") {
    if (!p.passwordProblem.empty())
      return "Its password could not be read from the desktop keyring (" + p.passwordProblem +
             "): enter it again.";
    return "Its password is kept in the desktop keyring.";
  }
  if (p.passwordIn == "file") {
    if (p.passwordFellBack)
      return "No desktop keyring answered when it was saved, so its password is kept in providers.json, "
             "which only you can read.";
    return "Its password is written in providers.json: keep that file private, or enter the password "
           "again here to move it to the desktop keyring.";
  }
  return {};
}

}  // namespace

nlohmann::json ProviderCatalog::toJson() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : providers_) {
    const Upstream upstream = p.upstream();
    const std::string_view kind = upstreamKindName(upstream);
    // The built-in provider always counts as checked, and so does any entry with a time, a success
    // or an error.
    const bool checked = p.builtIn || p.lastCheckAt > 0 || p.connected || !p.lastError.empty();
    const char* state = !checked ? "not checked" : p.connected ? "working" : "not working";
    // "type" predates "kind" and keeps saying how the upstream is spoken to.
    // An SSH server is reached through the SOCKS5 port of its tunnel.
    const char* type = p.kind == UpstreamKind::Socks5 || p.kind == UpstreamKind::Ssh ? "socks5"
                       : p.kind == UpstreamKind::Http                                ? "http"
                                                                                     : "direct";
    // Credentials never leave the helper; the user name is no secret and tells logins apart.
    list.push_back(
        {{"id", p.id},
         {"name", p.name},
         {"cc", p.cc},
         {"connected", p.connected},
         {"type", type},
         {"lastCheckAt", p.lastCheckAt > 0 ? nlohmann::json(p.lastCheckAt) : nlohmann::json(nullptr)},
         {"lastError", p.lastError.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.lastError)},
         {"kind", kind},
         {"host", p.host},
         {"port", p.port},
         {"login", !p.username.empty() && !p.isolateSites && p.kind != UpstreamKind::Ssh},
         {"user", p.isolateSites ? std::string() : p.username},
         {"checked", checked},
         {"state", state},
         {"hint", providerHint(p)},
         {"passwordIn", p.passwordIn.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.passwordIn)},
         {"passwordNote", passwordNote(p)}});
  }
  // `problems_` is the last parse's list, so problems stay visible until the file is fixed and
  // read again.
  return {{"providers", std::move(list)}, {"problems", problems_}};
}

}  // namespace vw::helperd
