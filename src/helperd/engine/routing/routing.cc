/*
 * Decides which way a host's traffic leaves, without any I/O. The constructor keeps the site
 * choices and providers and builds a hash set of site names. siteFor canonicalizes a host and
 * finds the most specific chosen site covering it, and decide hands that site to routeSite.
 * routeSite picks a provider in this order: the site's own, the current one, then the first by
 * health. through and refused build the resulting decisions.
 */
#include "helperd/engine/routing/routing.h"

#include "helperd/base/idna.h"

namespace vw::helperd {

namespace {

std::string upper(std::string_view cc) {
  std::string out(cc);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

RouteDecision refused(const std::string& site, std::string reason) {
  RouteDecision r;
  r.kind = RouteDecision::Kind::Refused;
  r.site = site;
  r.reason = std::move(reason);
  return r;
}

RouteDecision through(const std::string& site, const RouteProvider& p) {
  RouteDecision r;
  r.site = site;
  r.providerId = p.id;
  r.upstream = p.upstream;
  // Tor puts streams with different SOCKS logins on different circuits: one
  // login per chosen site keeps the sites from being linked by their exit.
  if (r.upstream.isolateSites && r.upstream.username.empty()) {
    r.upstream.username = site;
    r.upstream.password = "veldway";
  }
  // A provider whose upstream kind is None yields Direct, yet the decision still carries the site
  // and the provider id.
  r.kind =
      p.upstream.kind == UpstreamKind::None ? RouteDecision::Kind::Direct : RouteDecision::Kind::Provider;
  return r;
}

}  // namespace

std::string canonicalHost(std::string_view host) {
  // Brackets come off only when both ends are present, so "[::1]" becomes "::1" while "[::1" stays
  // as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out;
  if (hasNonAscii(host)) {
    // Sites are kept in ASCII form; a name that has none matches nothing.
    auto ascii = asciiHostName(host);
    // An empty result makes siteFor return nothing, so a name that cannot be converted is treated
    // as covered by no site.
    if (!ascii) return {};
    out = std::move(*ascii);
  } else {
    out = host;
  }
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Router::Router(RoutingInput input) : input_(std::move(input)) {
  for (const auto& [domain, route] : input_.sites) names_.insert(domain);
}

std::optional<std::string> Router::siteFor(std::string_view hostText) const {
  if (names_.empty()) return std::nullopt;
  const std::string host = canonicalHost(hostText);
  if (host.empty()) return std::nullopt;
  // Each suffix that starts at a label boundary, longest first: the most
  // specific chosen site wins.
  std::string_view rest = host;
  while (true) {
    // With "example.com" chosen, host "a.b.example.com" is looked up as a.b.example.com, then
    // b.example.com, then example.com, which matches.
    if (const auto it = names_.find(std::string(rest)); it != names_.end()) return *it;
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(dot + 1);
    // After canonicalHost removes one dot, "a.." becomes "a.", and the suffix after its dot is
    // empty; the loop stops instead of looking up an empty name.
    if (rest.empty()) return std::nullopt;
  }
}

const RouteProvider* Router::provider(std::string_view id) const {
  for (const auto& p : input_.providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

RouteDecision Router::decide(std::string_view host, const HealthLookup& health) const {
  const auto site = siteFor(host);
  // The default decision is Direct with an empty site, so a host no site covers goes direct.
  if (!site) return RouteDecision{};
  return routeSite(*site, health);
}

RouteDecision Router::routeSite(const std::string& site, const HealthLookup& health) const {
  const auto found = input_.sites.find(site);
  if (found == input_.sites.end()) return RouteDecision{};
  const SiteRoute& choice = found->second;
  if (!choice.provider.empty()) {
    const RouteProvider* own = provider(choice.provider);
    if (!own) return refused(site, "its provider \"" + choice.provider + "\" is not set up");
    // A provider with no upstream, or with an unknown (empty) country, skips the country match;
    // own cc "nl" against choice "de" refuses with "exits in NL, not in DE".
    if (own->upstream.kind != UpstreamKind::None && !own->cc.empty() && own->cc != choice.cc) {
      return refused(site, "its provider \"" + own->id + "\" exits in " + upper(own->cc) + ", not in " +
                               upper(choice.cc));
    }
    return through(site, *own);
  }
  if (const RouteProvider* current = provider(input_.currentProvider);
      current && current->upstream.kind != UpstreamKind::None && current->cc == choice.cc) {
    return through(site, *current);
  }
  // Known up first, then not yet checked, then down: a request always tries one.
  const RouteProvider* unchecked = nullptr;
  const RouteProvider* down = nullptr;
  for (const auto& p : input_.providers) {
    if (p.upstream.kind == UpstreamKind::None || p.cc != choice.cc) continue;
    // With no health lookup, every candidate counts as Unknown, so the first provider of the
    // country in file order is chosen.
    const Health h = health ? health(p.id) : Health::Unknown;
    if (h == Health::Up) return through(site, p);
    // Only the first unchecked and the first down candidate are kept, which keeps file order
    // within each group.
    if (h == Health::Unknown && !unchecked) unchecked = &p;
    if (h == Health::Down && !down) down = &p;
  }
  if (unchecked) return through(site, *unchecked);
  if (down) return through(site, *down);
  return refused(site, "no provider for " + upper(choice.cc) + " is set up");
}

}  // namespace vw::helperd
