/*
 * Table tests for the inbound parsers: host:port authorities, absolute-form HTTP targets, and the
 * SOCKS5 greeting, request and reply. They also cover the SOCKS CONNECT request the engine builds
 * and the destination policy that refuses local addresses. Text parsers report failure as an empty
 * optional. The byte-wise SOCKS parsers report it as ParseState::Bad, with NeedMore when the bytes
 * so far are a correct but unfinished prefix. A round trip feeds socksConnectRequest's output to
 * parseSocksRequest, so the writer and the parser must stay in agreement.
 */
#include "helperd/engine/inbound/inbound.h"

#include <gtest/gtest.h>

#include "helperd/engine/routing/destination_policy.h"

namespace vw::helperd {
namespace {

// Copies the characters into a byte vector, the input type of the SOCKS parsers. Embedded NUL
// bytes survive because the std::string sources are built with explicit lengths.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(HelperdInboundTest, AuthorityTable) {
  struct Case {
    std::string_view text;
    std::uint16_t defaultPort;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  // A zero defaultPort means the text must carry its own port: "example.com" fails with 0 and
  // gives port 80 with 80. The host keeps its case and loses its IPv6 brackets. A present but
  // empty, zero, above-65535 or non-digit port fails even when a default exists.
  const Case cases[] = {
      {"example.com:443", 0, true, "example.com", 443},
      {"Example.COM:8080", 0, true, "Example.COM", 8080},
      {"10.0.0.1:80", 0, true, "10.0.0.1", 80},
      {"[2001:db8::1]:443", 0, true, "2001:db8::1", 443},
      {"example.com", 80, true, "example.com", 80},
      {"[::1]", 80, true, "::1", 80},
      {"example.com", 0, false, "", 0},
      {"example.com:", 80, false, "", 0},
      {"example.com:0", 0, false, "", 0},
      {"example.com:65536", 0, false, "", 0},
      {"example.com:44a", 0, false, "", 0},
      {"user@example.com:443", 0, false, "", 0},
      {"exa mple.com:443", 0, false, "", 0},
      {"example.com\r:443", 0, false, "", 0},
      {"[not-v6]:443", 0, false, "", 0},
      {"[::1:443", 0, false, "", 0},
      {"[::1]x443", 0, false, "", 0},
      {std::string_view("[::\0 x]:443", 11), 0, false, "", 0},
      {":443", 0, false, "", 0},
      {"a:b:443", 0, false, "", 0},
      {"", 80, false, "", 0},
  };
  for (const auto& c : cases) {
    const auto t = parseAuthority(c.text, c.defaultPort);
    // ASSERT rather than EXPECT, so a parse that wrongly fails stops here before t is dereferenced
    // below.
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(t->host, c.host) << c.text;
    EXPECT_EQ(t->port, c.port) << c.text;
  }
  // Going the other way, an IPv6 host gets its brackets back when the authority is written.
  EXPECT_EQ((Target{"2001:db8::1", 443}).authority(), "[2001:db8::1]:443");
}

TEST(HelperdInboundTest, AbsoluteFormTable) {
  struct Case {
    const char* target;
    bool ok;
    const char* host;
    std::uint16_t port;
    const char* hostHeader;
    const char* originForm;
  };
  // Only the http scheme is accepted, in any letter case, with 80 as its default port. The Host
  // header keeps a port only when the target wrote one. The origin form starts with a slash even
  // for a bare query, and a fragment is dropped.
  const Case cases[] = {
      {"http://example.com/a/b?c=d", true, "example.com", 80, "example.com", "/a/b?c=d"},
      {"HTTP://example.com:8080", true, "example.com", 8080, "example.com:8080", "/"},
      {"htTp://example.com", true, "example.com", 80, "example.com", "/"},
      {"http://example.com?x=1", true, "example.com", 80, "example.com", "/?x=1"},
      {"http://example.com/page#frag", true, "example.com", 80, "example.com", "/page"},
      {"http://[2001:db8::1]:81/", true, "2001:db8::1", 81, "[2001:db8::1]:81", "/"},
      {"https://example.com/", false, "", 0, "", ""},
      {"/relative", false, "", 0, "", ""},
      {"http://", false, "", 0, "", ""},
      {"http://user:pw@example.com/", false, "", 0, "", ""},
      {"http://example.com:99999/", false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    const auto t = parseAbsoluteHttp(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(t->target.host, c.host) << c.target;
    EXPECT_EQ(t->target.port, c.port) << c.target;
    EXPECT_EQ(t->hostHeader, c.hostHeader) << c.target;
    EXPECT_EQ(t->originForm, c.originForm) << c.target;
  }
}

TEST(HelperdInboundTest, SocksGreetingAndRequestAreReadPieceByPiece) {
  struct Case {
    std::string input;
    ParseState state;
  };
  // The layout is version byte 5, a method count, then that many methods. So "\x05\x02\x00\x02" is
  // Done, its first three bytes are only NeedMore, and a count of zero or a version of 4 is Bad.
  const Case greetings[] = {
      {"", ParseState::NeedMore},
      {std::string("\x05", 1), ParseState::NeedMore},
      {std::string("\x05\x02\x00", 3), ParseState::NeedMore},
      {std::string("\x05\x02\x00\x02", 4), ParseState::Done},
      {std::string("\x05\x00", 2), ParseState::Bad},
      {std::string("\x04\x01\x00", 3), ParseState::Bad},
  };
  for (const auto& c : greetings) {
    EXPECT_EQ(parseSocksGreeting(bytes(c.input)).state, c.state) << c.input.size();
  }
  // Bytes after the greeting are left for the caller: consumed stays 4 of the 8 given, and the
  // methods are 0 and 2.
  const auto g = parseSocksGreeting(bytes(std::string("\x05\x02\x00\x02tail", 8)));
  EXPECT_EQ(g.consumed, 4u);
  EXPECT_EQ(g.methods, (std::vector<std::uint8_t>{0, 2}));

  struct Request {
    std::string input;
    ParseState state;
    std::uint8_t command;
    const char* host;
    std::uint16_t port;
  };
  // The rows cover the IPv4, domain and IPv6 address types. The domain length byte counts bytes,
  // so the UTF-8 "bücher.de" has length 10. A cut-off name is NeedMore. An empty or spaced name,
  // port 0, an unknown address type, or a nonzero third byte is Bad.
  const Request requests[] = {
      {std::string("\x05\x01\x00\x01\x0a\x00\x00\x01\x01\xbb", 10), ParseState::Done, 1, "10.0.0.1", 443},
      {std::string("\x05\x01\x00\x03\x0b"
                   "example.com"
                   "\x00\x50",
                   18),
       ParseState::Done, 1, "example.com", 80},
      {std::string("\x05\x01\x00\x03\x0a", 5) + "bücher.de" + std::string("\x01\xbb", 2), ParseState::Done, 1,
       "bücher.de", 443},
      {std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x00\x35", 3),
       ParseState::Done, 1, "::1", 53},
      {std::string("\x05\x02\x00\x01\x0a\x00\x00\x01\x01\xbb", 10), ParseState::Done, 2, "10.0.0.1", 443},
      {std::string("\x05\x01\x00\x03\x0b"
                   "exam",
                   9),
       ParseState::NeedMore, 0, "", 0},
      {std::string("\x05\x01\x00\x03\x00\x00\x50", 7), ParseState::Bad, 0, "", 0},
      {std::string("\x05\x01\x00\x03\x03"
                   "a b"
                   "\x00\x50",
                   10),
       ParseState::Bad, 0, "", 0},
      {std::string("\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x00", 10), ParseState::Bad, 0, "", 0},
      {std::string("\x05\x01\x00\x09", 4), ParseState::Bad, 0, "", 0},
      {std::string("\x05\x01\x01\x01", 4), ParseState::Bad, 0, "", 0},
  };
  for (const auto& c : requests) {
    const auto r = parseSocksRequest(bytes(c.input));
    ASSERT_EQ(r.state, c.state) << c.host;
    if (c.state != ParseState::Done) continue;
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.target.host, c.host);
    EXPECT_EQ(r.target.port, c.port);
    EXPECT_EQ(r.consumed, c.input.size());
  }
}

TEST(HelperdInboundTest, OurSocksRequestIsWhatAServerParses) {
  // Round trip over a name, an IPv4 address and an IPv6 address: each request the engine writes
  // must parse back to the same Target.
  for (const Target& t : {Target{"example.com", 443}, Target{"10.1.2.3", 80}, Target{"2001:db8::7", 8443}}) {
    const auto request = socksConnectRequest(t);
    const auto parsed = parseSocksRequest(request);
    ASSERT_EQ(parsed.state, ParseState::Done) << t.host;
    EXPECT_EQ(parsed.target, t);
  }
  // A name of 256 bytes cannot fit SOCKS5's one-byte length field, so no request is built at all.
  EXPECT_TRUE(socksConnectRequest(Target{std::string(256, 'a'), 80}).empty());
  // A server's reply, in pieces and whole.
  const std::string ok("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 10);
  // Five of the ten reply bytes are a valid prefix and give NeedMore, not Bad.
  EXPECT_EQ(parseSocksReply(bytes(ok.substr(0, 5))).state, ParseState::NeedMore);
  const auto reply = parseSocksReply(bytes(ok));
  EXPECT_EQ(reply.state, ParseState::Done);
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(reply.consumed, 10u);
  // The reply code is taken from the leading bytes even when the address type after it is not one
  // the parser knows.
  EXPECT_EQ(parseSocksReply(bytes(std::string("\x05\x05\x00\x09", 4))).code, 5);  // refusal, odd address
  EXPECT_EQ(parseSocksReply(bytes(std::string("\x04\x00", 2))).state, ParseState::Bad);
}

TEST(HelperdDestinationPolicyTest, RefusesLocalKindsOfAddressWhateverTheirForm) {
  struct Case {
    const char* address;
    bool refused;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"169.254.169.254", true},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"255.255.255.255", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.1.1", true},
      {"10.77.0.1", false},
      {"192.168.1.1", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"::ffff:8.8.8.8", false},
  };
  DestinationPolicy policy;
  for (const auto& c : cases) {
    const auto address = boost::asio::ip::make_address(c.address);
    // Only whether refusal gives a reason is checked, not the reason's text.
    EXPECT_EQ(policy.refusal(address, 443).has_value(), c.refused) << c.address;
  }
}

}  // namespace
}  // namespace vw::helperd
