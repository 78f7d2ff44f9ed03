#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "helperd/state/provider_catalog.h"

namespace vw::helperd {

// A provider as routing sees it: its id, its exit country and its way out.
struct RouteProvider {
  std::string id;
  std::string cc;  // lower case; empty when unknown
  Upstream upstream;
  bool operator==(const RouteProvider&) const = default;
};

// What the user chose for one site.
struct SiteRoute {
  std::string cc;
  std::string provider;  // empty when the site names none
  bool operator==(const SiteRoute&) const = default;
};

struct RoutingInput {
  std::map<std::string, SiteRoute> sites;  // normalized domain -> choice
  std::string currentProvider;             // the provider the user chose last; empty when none
  std::vector<RouteProvider> providers;    // in the providers file's order; "direct" included
  bool operator==(const RoutingInput&) const = default;
};

// What the last health check of a provider found.
enum class Health { Unknown, Up, Down };
using HealthLookup = std::function<Health(std::string_view providerId)>;

struct RouteDecision {
  enum class Kind { Direct, Provider, Refused };
  Kind kind = Kind::Direct;
  std::string site;  // the chosen site covering the host; empty for any other host
  std::string providerId;
  Upstream upstream;   // how to leave; Direct for Kind::Direct
  std::string reason;  // Refused only: why, in words a person understands
};

// The routing decision, without any I/O: which way a host's traffic goes.
//  - A host that no chosen site covers goes direct.
//  - A chosen site covers its domain and every subdomain, at label boundaries,
//    case-insensitively, one trailing dot ignored. Lookup walks the host's
//    labels, so its cost does not grow with the number of sites.
//  - A chosen site's provider: the site's own when it names one; else the
//    user's current provider when it exits in the site's country; else the
//    first provider of that country that its last check found up, else the
//    first not yet checked, else the first (which the request then tries).
//    A missing provider, one of another country, or no provider for the
//    country refuses the site: it never falls back to direct.
class Router {
 public:
  Router() = default;
  explicit Router(RoutingInput input);

  // The chosen site covering `host`, if any.
  std::optional<std::string> siteFor(std::string_view host) const;
  RouteDecision decide(std::string_view host, const HealthLookup& health) const;
  // The route of a chosen site itself.
  RouteDecision routeSite(const std::string& site, const HealthLookup& health) const;
  const RoutingInput& input() const { return input_; }

 private:
  const RouteProvider* provider(std::string_view id) const;

  RoutingInput input_;
  std::unordered_set<std::string> names_;
};

// `host` as sites are keyed: lower case, one trailing dot dropped, IPv6
// brackets removed.
std::string canonicalHost(std::string_view host);

}  // namespace vw::helperd
