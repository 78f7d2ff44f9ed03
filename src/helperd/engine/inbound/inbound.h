#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vw::helperd {

// The inbound side's parsers: what a client asks the engine to connect to.
// Pure functions over bytes already read; every one is fuzzed.

// "connect me to host:port".
struct Target {
  std::string host;  // a name or an address literal, IPv6 without brackets
  std::uint16_t port = 0;
  bool operator==(const Target&) const = default;
  // "host:port", IPv6 in brackets, as a CONNECT line or Host header wants it.
  std::string authority() const;
};

// "host:port" or "[v6]:port"; without a port when `defaultPort` is not 0.
// No user info, no blanks or control characters, host at most 255 bytes.
std::optional<Target> parseAuthority(std::string_view authority, std::uint16_t defaultPort);

// An absolute-form "http://authority/path?query" request target.
struct AbsoluteTarget {
  Target target;
  std::string hostHeader;  // the authority as written (without user info)
  std::string originForm;  // "/path?query", never empty, fragment dropped
};
std::optional<AbsoluteTarget> parseAbsoluteHttp(std::string_view requestTarget);

// SOCKS5 (RFC 1928). Each parse says whether it needs more bytes, refuses
// the input, or took `consumed` bytes of it.
enum class ParseState { NeedMore, Bad, Done };

inline constexpr std::uint8_t kSocksVersion = 5;
inline constexpr std::uint8_t kSocksNoAuth = 0x00;
inline constexpr std::uint8_t kSocksUserPassword = 0x02;
inline constexpr std::uint8_t kSocksNoAcceptable = 0xFF;

// Client greeting: VER NMETHODS METHODS...
struct SocksGreeting {
  ParseState state = ParseState::NeedMore;
  std::size_t consumed = 0;
  std::vector<std::uint8_t> methods;
};
SocksGreeting parseSocksGreeting(std::span<const std::uint8_t> bytes);

// Request: VER CMD RSV ATYP DST.ADDR DST.PORT. Only CONNECT (1) is served;
// `command` carries what was asked so that the reply can say "not supported".
struct SocksRequest {
  ParseState state = ParseState::NeedMore;
  std::size_t consumed = 0;
  std::uint8_t command = 0;
  Target target;
};
SocksRequest parseSocksRequest(std::span<const std::uint8_t> bytes);

// Reply of an upstream SOCKS5 server: VER REP RSV ATYP BND.ADDR BND.PORT.
struct SocksReply {
  ParseState state = ParseState::NeedMore;
  std::size_t consumed = 0;
  std::uint8_t code = 0;  // 0 = succeeded
};
SocksReply parseSocksReply(std::span<const std::uint8_t> bytes);

// The request a SOCKS5 client sends for `target` (a name goes as a name, so
// the upstream resolves it); empty when the host is longer than 255 bytes.
std::vector<std::uint8_t> socksConnectRequest(const Target& target);
// Our reply to a client: `code` with an all-zero IPv4 bound address.
std::vector<std::uint8_t> socksReply(std::uint8_t code);
// What a SOCKS5 reply code means, for messages.
std::string socksReplyText(std::uint8_t code);

}  // namespace vw::helperd
