#include "helperd/engine/inbound/inbound.h"

#include <arpa/inet.h>

#include <cstring>

namespace vw::helperd {

namespace {

// Only ASCII letters, digits, '-', '.' and '_' pass. Every other byte is false, including each
// byte of 0x80 or above.
bool isPlainHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// At most five digits keep the accumulator under 100000, so it cannot wrap before the range check.
// For example, "08080" gives 8080 and is accepted, "65536" is refused, and "0" is refused as port
// zero.
std::optional<std::uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// A host with any colon is taken as an IPv6 literal and bracketed: "::1" with 443 gives
// "[::1]:443", while "example.com" with 8080 gives "example.com:8080".
std::string Target::authority() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::optional<Target> parseAuthority(std::string_view authority, std::uint16_t defaultPort) {
  // The 300-byte cap bounds the whole input. The separate 255-byte host limit below applies to
  // names only.
  if (authority.empty() || authority.size() > 300) return std::nullopt;
  Target t;
  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    // A ']' at index 1 means "[]" and is refused. After the ']' there must be either nothing,
    // which takes the default port, or ':' and a non-empty port, so "[::1]:" is refused.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    // Only hex digits, ':' and '.' are allowed, so a zone suffix such as one after '%' is refused
    // before conversion.
    for (const char c : host) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return std::nullopt;  // inet_pton would stop at a NUL
    }
    // The copy gives inet_pton its NUL terminator. The host is stored as written between the
    // brackets, not in a canonical form.
    const std::string text(host);
    in6_addr a{};
    if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
  } else {
    // The split is at the first colon, so an unbracketed IPv6 literal fails. For example,
    // "fe80::1" leaves the port ":1", which parsePort refuses, and "::1" leaves an empty host.
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty() || host.size() > 255) return std::nullopt;
    for (char c : host) {
      if (!isPlainHostChar(c)) return std::nullopt;
    }
  }
  // A defaultPort of 0 makes the port mandatory. Otherwise the default fills in, for example 80
  // from parseAbsoluteHttp.
  if (port.empty()) {
    if (defaultPort == 0) return std::nullopt;
    t.port = defaultPort;
  } else {
    const auto p = parsePort(port);
    if (!p) return std::nullopt;
    t.port = *p;
  }
  t.host = std::string(host);
  return t;
}

std::optional<AbsoluteTarget> parseAbsoluteHttp(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  // By hand: Boost 1.74's beast::iequals reads a byte past the end once a
  // letter differs only in case.
  if (target.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = target[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = target.substr(kScheme.size());
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User info such as "user@host" is refused outright, not stripped.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  auto parsed = parseAuthority(authority, 80);
  if (!parsed) return std::nullopt;
  AbsoluteTarget out;
  out.target = std::move(*parsed);
  // The Host header keeps the authority exactly as written, including an explicit ":80"; it is not
  // rebuilt from the parsed Target.
  out.hostHeader = std::string(authority);
  std::string_view path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  if (const size_t fragment = path.find('#'); fragment != std::string_view::npos)
    path = path.substr(0, fragment);
  out.originForm = std::string(path);
  if (out.originForm.empty() || out.originForm.front() != '/')
    out.originForm.insert(out.originForm.begin(), '/');
  return out;
}

// A wrong version is refused from the first byte without waiting for more. For example, 05 02 00
// 02 gives the methods {00, 02} and consumed 4, while 05 02 00 leaves NeedMore.
SocksGreeting parseSocksGreeting(std::span<const std::uint8_t> b) {
  SocksGreeting g;
  if (b.empty()) return g;
  if (b[0] != kSocksVersion) {
    g.state = ParseState::Bad;
    return g;
  }
  if (b.size() < 2) return g;
  const std::size_t n = b[1];
  // NMETHODS of zero is refused rather than accepted as a complete greeting with no methods.
  if (n == 0) {
    g.state = ParseState::Bad;
    return g;
  }
  if (b.size() < 2 + n) return g;
  g.methods.assign(b.begin() + 2, b.begin() + 2 + static_cast<std::ptrdiff_t>(n));
  g.consumed = 2 + n;
  g.state = ParseState::Done;
  return g;
}

namespace {

// ATYP DST.ADDR DST.PORT from `b` (which starts at ATYP); 0 when more is
// needed, SIZE_MAX when bad.
std::size_t parseSocksAddress(std::span<const std::uint8_t> b, Target* target) {
  if (b.empty()) return 0;
  std::size_t length = 0;
  // ATYP 1 carries four address bytes, ATYP 4 carries sixteen, and ATYP 3 carries a length byte
  // followed by that many name bytes. Each form adds the type byte and two port bytes, so an
  // 11-byte name gives 1+1+11+2 = 15.
  switch (b[0]) {
    case 1:
      length = 1 + 4 + 2;
      break;
    case 3:
      if (b.size() < 2) return 0;
      // A name of length zero is refused.
      if (b[1] == 0) return SIZE_MAX;
      length = 1 + 1 + b[1] + 2;
      break;
    case 4:
      length = 1 + 16 + 2;
      break;
    default:
      return SIZE_MAX;
  }
  if (b.size() < length) return 0;
  // With a null target, as parseSocksReply passes, only the length is measured. The address and
  // port are neither read nor checked there, so a zero port passes.
  if (target) {
    char text[INET6_ADDRSTRLEN] = {};
    if (b[0] == 1) {
      ::inet_ntop(AF_INET, b.data() + 1, text, sizeof text);
      target->host = text;
    } else if (b[0] == 4) {
      ::inet_ntop(AF_INET6, b.data() + 1, text, sizeof text);
      target->host = text;
    } else {
      target->host.assign(reinterpret_cast<const char*>(b.data() + 2), b[1]);
      // Bytes beyond ASCII: an internationalised name in UTF-8, which the
      // engine turns into its ASCII form (or refuses) before using it.
      for (char c : target->host) {
        // Any ASCII byte outside the host characters and ':' refuses the request, for example a
        // space, '/' or a control character.
        if (!isPlainHostChar(c) && c != ':' && static_cast<unsigned char>(c) < 0x80) return SIZE_MAX;
      }
    }
    // The port is big-endian in the last two bytes: 0x01 0xBB gives 443.
    target->port = static_cast<std::uint16_t>((b[length - 2] << 8) | b[length - 1]);
    if (target->port == 0) return SIZE_MAX;
  }
  return length;
}

}  // namespace

SocksRequest parseSocksRequest(std::span<const std::uint8_t> b) {
  SocksRequest r;
  if (b.empty()) return r;
  // The reserved byte must be zero and is checked as soon as it has arrived, so a bad one is
  // refused with only three bytes in hand.
  if (b[0] != kSocksVersion || (b.size() >= 3 && b[2] != 0)) {
    r.state = ParseState::Bad;
    return r;
  }
  if (b.size() < 4) return r;
  // Any command byte is recorded here; which commands are served is decided by the caller.
  r.command = b[1];
  // The address parse starts at ATYP, offset 3, so consumed adds those three header bytes back.
  const std::size_t n = parseSocksAddress(b.subspan(3), &r.target);
  if (n == SIZE_MAX) {
    r.state = ParseState::Bad;
    return r;
  }
  if (n == 0) return r;
  r.consumed = 3 + n;
  r.state = ParseState::Done;
  return r;
}

SocksReply parseSocksReply(std::span<const std::uint8_t> b) {
  SocksReply r;
  if (b.empty()) return r;
  if (b[0] != kSocksVersion) {
    r.state = ParseState::Bad;
    return r;
  }
  if (b.size() < 4) return r;
  r.code = b[1];
  // Only the bound address's length matters here; the address itself is not kept.
  const std::size_t n = parseSocksAddress(b.subspan(3), nullptr);
  if (n == SIZE_MAX) {
    // A failure reply may come with a bogus address; its code still counts.
    if (r.code != 0) {
      // A refused address gives no length to stop at, so everything received is taken as consumed.
      r.consumed = b.size();
      r.state = ParseState::Done;
      return r;
    }
    r.state = ParseState::Bad;
    return r;
  }
  if (n == 0) return r;
  r.consumed = 3 + n;
  r.state = ParseState::Done;
  return r;
}

std::vector<std::uint8_t> socksConnectRequest(const Target& target) {
  // VER CMD RSV, then ATYP and the address, then the port.
  std::uint8_t address[16];
  std::size_t addressLength = 0;
  std::uint8_t type = 0;
  if (::inet_pton(AF_INET, target.host.c_str(), address) == 1) {
    type = 1;
    addressLength = 4;
  } else if (::inet_pton(AF_INET6, target.host.c_str(), address) == 1) {
    type = 4;
    addressLength = 16;
  } else if (target.host.empty() || target.host.size() > 255) {
    return {};
  }
  std::vector<std::uint8_t> out{kSocksVersion, 1, 0};
  if (type != 0) {
    out.push_back(type);
    for (std::size_t i = 0; i < addressLength; ++i) out.push_back(address[i]);
  } else {
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(target.host.size()));
    for (const char c : target.host) out.push_back(static_cast<std::uint8_t>(c));
  }
  out.push_back(static_cast<std::uint8_t>(target.port >> 8));
  out.push_back(static_cast<std::uint8_t>(target.port & 0xFF));
  return out;
}

// The reply is always ten bytes: VER, code, RSV, ATYP 1, four zero address bytes and a zero port.
std::vector<std::uint8_t> socksReply(std::uint8_t code) {
  return {kSocksVersion, code, 0, 1, 0, 0, 0, 0, 0, 0};
}

// Codes 0 through 8 get words; any other code is shown as "reply code N".
std::string socksReplyText(std::uint8_t code) {
  switch (code) {
    case 0:
      return "succeeded";
    case 1:
      return "general failure";
    case 2:
      return "not allowed by its rules";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "reply code " + std::to_string(code);
  }
}

}  // namespace vw::helperd
