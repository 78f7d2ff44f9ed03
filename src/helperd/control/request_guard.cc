/*
 * Decides from a request's header alone, before any body is read, whether the control server takes
 * the request, returning a Screening whose status is 0 to go on or the refusal status.
 * screenRequest applies the checks in a fixed order: Host and target authority, then web-page
 * markers, then route, then media type, then size, so the first failing check sets the status.
 */
#include "helperd/control/request_guard.h"

#include <boost/beast/core/string.hpp>
#include <boost/range/iterator_range.hpp>

namespace vw::helperd {

namespace http = boost::beast::http;
using boost::beast::iequals;

namespace {

// Strips only spaces and tabs at both ends: "  json\t" becomes "json", and an all-blank value
// becomes empty.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Screening refuse(int status, std::string error) {
  Screening s;
  s.status = status;
  s.error = std::move(error);
  return s;
}

}  // namespace

// The port must end the authority exactly and the host must match with case: for port 8080,
// "localhost:8080" passes, while ":8080", "LOCALHOST:8080" and "localhost:80800" fail.
bool isAllowedAuthority(std::string_view authority, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (authority.size() <= suffix.size() || !authority.ends_with(suffix)) return false;
  const std::string_view host = authority.substr(0, authority.size() - suffix.size());
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::optional<std::string_view> allowedPath(std::string_view target, std::uint16_t port) {
  std::string_view path;
  if (!target.empty() && target.front() == '/') {
    path = target;
  } else {
    constexpr std::string_view kScheme = "http://";
    if (target.size() < kScheme.size() || !iequals(target.substr(0, kScheme.size()), kScheme))
      return std::nullopt;
    const std::string_view rest = target.substr(kScheme.size());
    const size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    if (!isAllowedAuthority(authority, port)) return std::nullopt;
    path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    if (path.front() != '/') path = "/";  // "http://host?x" asks for "/"
  }
  // Query and fragment are cut: "/status?x#y" gives "/status".
  const size_t query = path.find_first_of("?#");
  return path.substr(0, query);
}

Screening screenRequest(const http::request_header<>& header, std::uint16_t port,
                        std::optional<std::uint64_t> contentLength) {
  // A second Host header is refused even when both name an allowed authority.
  if (header.count(http::field::host) != 1 || !isAllowedAuthority(header[http::field::host], port)) {
    return refuse(403, "host not allowed");
  }
  const auto path = allowedPath(header.target(), port);
  if (!path) return refuse(403, "request target not allowed");

  if (header.find(http::field::origin) != header.end())
    return refuse(403, "requests from web pages are not allowed");
  // Only "cross-site" and "same-site" refuse; "same-origin", "none" and any other value pass.
  for (const auto& field : boost::make_iterator_range(header.equal_range("Sec-Fetch-Site"))) {
    const std::string_view site = trimSpaces(field.value());
    if (iequals(site, "cross-site") || iequals(site, "same-site")) {
      return refuse(403, "requests from web pages are not allowed");
    }
  }

  const RouteMatch match = matchRoute(header.method_string(), *path);
  if (match.kind == RouteMatch::Kind::NotFound) return refuse(404, "no such endpoint");
  if (match.kind == RouteMatch::Kind::WrongMethod) {
    Screening s = refuse(405, "method not allowed");
    s.allow = match.allow;
    return s;
  }

  if (header.method() == http::verb::post) {
    bool json = false;
    if (header.count(http::field::content_type) == 1) {
      std::string_view type = header[http::field::content_type];
      // Parameters after ';' are ignored: "application/json; charset=utf-8" counts as JSON; two
      // Content-Type headers never do.
      type = trimSpaces(type.substr(0, type.find(';')));
      json = iequals(type, "application/json");
    }
    if (!json) return refuse(415, "Content-Type must be application/json");
  }
  // Without a declared length this check is skipped.
  if (contentLength && *contentLength > kMaxBodyBytes) return refuse(413, "body larger than 64 KiB");

  Screening pass;
  pass.route = match.route;
  pass.expectsContinue = iequals(trimSpaces(header[http::field::expect]), "100-continue");
  return pass;
}

}  // namespace vw::helperd
