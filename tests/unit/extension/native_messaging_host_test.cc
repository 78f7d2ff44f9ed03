#include "extension/native_messaging_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/extension/safari_web_extension_handler.h"
#include "extension/byte_stream.h"
#include "extension/native_messaging.h"
#include "support/fakes.h"

namespace vw {
namespace {

using native_messaging::kMaxMessageBytes;
using nlohmann::json;

constexpr std::uint32_t kCap = static_cast<std::uint32_t>(kMaxMessageBytes);

std::string prefix(std::uint32_t length) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  return bytes;
}

std::string frame(const std::string& body) { return prefix(static_cast<std::uint32_t>(body.size())) + body; }

// Splits the host's output back into JSON replies; fails the test on a
// malformed frame.
std::vector<json> replies(const std::string& output) {
  std::vector<json> out;
  std::size_t pos = 0;
  while (pos < output.size()) {
    if (output.size() - pos < 4) {
      ADD_FAILURE() << "trailing bytes after the last reply";
      break;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, output.data() + pos, 4);
    pos += 4;
    EXPECT_LE(length, kCap);
    if (output.size() - pos < length) {
      ADD_FAILURE() << "reply shorter than its length";
      break;
    }
    out.push_back(json::parse(output.substr(pos, length)));
    pos += length;
  }
  return out;
}

// A placeholder in expected replies: any {"error": "..."} matches.
const json kAnyError = {{"error", "*"}};

void expectReplies(const std::vector<json>& actual, const std::vector<json>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (expected[i] == kAnyError) {
      EXPECT_TRUE(actual[i].is_object() && actual[i].size() == 1u && actual[i].contains("error") &&
                  actual[i]["error"].is_string())
          << "reply " << i << ": " << actual[i];
    } else {
      EXPECT_EQ(actual[i], expected[i]) << "reply " << i;
    }
  }
}

class NativeHostTest : public ::testing::Test {
 protected:
  struct Session {
    int status = -1;
    std::vector<json> replies;
  };

  // Serves `input` to the end, handing it out in reads of at most `chunk` bytes.
  Session serve(const std::string& input, NativeHostOptions options = {}, std::size_t chunk = 4096) {
    SafariWebExtensionHandler handler(messages_, options.platformVersion);
    NativeMessagingHost host(handler, diagnostics_, options);
    BufferSource source(input, chunk);
    StringSink sink;
    Session session;
    session.status = host.serve(source, sink);
    session.replies = replies(sink.data());
    return session;
  }

  test::RecordingLog messages_;
  test::RecordingLog diagnostics_;
};

TEST_F(NativeHostTest, AnswersEveryMessageInOrderAcrossPartialReads) {
  std::string input = frame(R"({"action":"status","n":[1,2]})") + frame(R"("second")") + frame("[true,null]");
  Session session = serve(input, {}, /*chunk=*/1);

  EXPECT_EQ(session.status, 0);
  expectReplies(session.replies,
                {json::parse(R"({"echo":{"action":"status","n":[1,2]}})"),
                 json::parse(R"({"echo":"second"})"), json::parse(R"({"echo":[true,null]})")});
  EXPECT_EQ(messages_.lines().size(), 3u);
  EXPECT_TRUE(diagnostics_.lines().empty());
}

struct HostileCase {
  const char* name;
  std::string input;
  std::vector<json> replies;
  int status;
  const char* diagnostic;  // part of the one diagnostic line; empty for none
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileInputTest : public NativeHostTest, public ::testing::WithParamInterface<HostileCase> {};

// Each malformed message is answered or refused with one diagnostic line.
// A refusal that keeps the stream in step lets the next message through; one
// that does not ends the session with status 1.
TEST_P(HostileInputTest, IsAnsweredOrRefusedWithOneLine) {
  const auto& c = GetParam();
  Session session = serve(c.input);

  EXPECT_EQ(session.status, c.status);
  expectReplies(session.replies, c.replies);
  auto lines = diagnostics_.lines();
  if (std::string(c.diagnostic).empty()) {
    EXPECT_TRUE(lines.empty());
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.diagnostic), std::string::npos) << lines[0];
  }
}

const json kEchoOk = {{"echo", "ok"}};

INSTANTIATE_TEST_SUITE_P(
    Streams, HostileInputTest,
    ::testing::Values(
        HostileCase{"EmptyInput", "", {}, 0, ""},
        HostileCase{
            "ShortLength", std::string("\x05\x00", 2), {}, 1, "inside a length prefix (2 of 4 bytes)"},
        HostileCase{"ShortLengthAfterMessage",
                    frame("\"ok\"") + std::string("\x01", 1),
                    {kEchoOk},
                    1,
                    "inside a length prefix (1 of 4 bytes)"},
        HostileCase{
            "LengthOneOverTheCap", prefix(kCap + 1) + "{}", {kAnyError}, 1, "exceeds the limit of 1048576"},
        HostileCase{"LengthFromText", "hello world\n", {kAnyError}, 1, "exceeds the limit"},
        HostileCase{"LengthAllOnes", prefix(0xFFFFFFFFu), {kAnyError}, 1, "length 4294967295"},
        HostileCase{"EndOfInputMidMessage",
                    frame("\"ok\"") + prefix(10) + "[1,",
                    {kEchoOk},
                    1,
                    "inside a message (3 of 10 bytes)"},
        HostileCase{"EndOfInputRightAfterLength", prefix(2), {}, 1, "inside a message (0 of 2 bytes)"},
        HostileCase{
            "InvalidUtf8", frame("\"a\xff\"") + frame("\"ok\""), {kAnyError, kEchoOk}, 0, "UTF-8 (byte 2)"},
        HostileCase{
            "OverlongUtf8", frame("\"\xC0\xAF\"") + frame("\"ok\""), {kAnyError, kEchoOk}, 0, "UTF-8"},
        HostileCase{"EncodedSurrogate", frame("\"\xED\xA0\x80\""), {kAnyError}, 0, "UTF-8"},
        HostileCase{"CutUtf8Sequence", frame("\"\xE2\x9C\""), {kAnyError}, 0, "UTF-8"},
        HostileCase{
            "InvalidJson", frame("{\"a\":") + frame("\"ok\""), {kAnyError, kEchoOk}, 0, "not valid JSON"},
        HostileCase{"UnpairedSurrogateEscape", frame(R"("\ud800")"), {kAnyError}, 0, "not valid JSON"},
        HostileCase{"TrailingGarbage", frame("{} {}"), {kAnyError}, 0, "not valid JSON"},
        HostileCase{"EmptyMessage", frame("") + frame("\"ok\""), {kAnyError, kEchoOk}, 0, "not valid JSON"},
        HostileCase{"NestedTooDeeply",
                    frame(std::string(600, '[') + std::string(600, ']')) + frame("\"ok\""),
                    {kAnyError, kEchoOk},
                    0,
                    "nested deeper than 512"}),
    [](const auto& info) { return info.param.name; });

TEST_F(NativeHostTest, DeepNestingWithinTheLimitIsEchoed) {
  std::string deep = std::string(500, '[') + std::string(500, ']');
  Session session = serve(frame(deep));
  EXPECT_EQ(session.status, 0);
  expectReplies(session.replies, {json{{"echo", json::parse(deep)}}});
}

// The cap counts the JSON text: a message of exactly 1 MiB is read, one byte
// more is refused.
TEST_F(NativeHostTest, MessageOfExactlyTheCapIsAccepted) {
  std::string body = R"({"a":1})";
  body.resize(kMaxMessageBytes, ' ');
  Session session = serve(frame(body) + frame("\"ok\""));
  EXPECT_EQ(session.status, 0);
  expectReplies(session.replies, {json{{"echo", {{"a", 1}}}}, kEchoOk});

  body.push_back(' ');
  session = serve(frame(body));
  EXPECT_EQ(session.status, 1);
  expectReplies(session.replies, {kAnyError});
}

// A reply beyond the cap would make the browser drop the connection; it is
// replaced by an error and the session goes on.
TEST_F(NativeHostTest, ReplyBeyondTheCapIsAnsweredWithAnError) {
  std::string big = "\"" + std::string(kMaxMessageBytes - 2, 'x') + "\"";
  Session session = serve(frame(big) + frame("\"ok\""));
  EXPECT_EQ(session.status, 0);
  expectReplies(session.replies, {kAnyError, kEchoOk});
  ASSERT_EQ(diagnostics_.lines().size(), 1u);
  EXPECT_NE(diagnostics_.lines()[0].find("reply of 1048585 bytes"), std::string::npos)
      << diagnostics_.lines()[0];
}

class ClosedSink : public ByteSink {
 public:
  bool write(std::string_view) override {
    ++writes;
    return false;
  }
  int writes = 0;
};

TEST_F(NativeHostTest, StopsWhenRepliesCannotBeWritten) {
  SafariWebExtensionHandler handler(messages_, {14, 0, 0});
  NativeMessagingHost host(handler, diagnostics_, {});
  std::string input = frame("1") + frame("2");
  BufferSource source(input);
  ClosedSink sink;
  EXPECT_EQ(host.serve(source, sink), 1);
  EXPECT_EQ(sink.writes, 1);
  EXPECT_EQ(messages_.lines().size(), 1u);
  EXPECT_TRUE(diagnostics_.contains("Native reply could not be written; stopping"));
}

struct EnvelopeCase {
  const char* name;
  OperatingSystemVersion version;
  std::string envelope;
  json echo;
  const char* loggedProfile;
};
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class EnvelopeTest : public NativeHostTest, public ::testing::WithParamInterface<EnvelopeCase> {};

// In envelope mode the profile reaches the handler under the key of the
// platform version the host runs as.
TEST_P(EnvelopeTest, DeliversMessageAndProfile) {
  const auto& c = GetParam();
  Session session = serve(frame(c.envelope), {c.version, /*envelope=*/true});
  EXPECT_EQ(session.status, 0);
  expectReplies(session.replies, {json{{"echo", c.echo}}});
  ASSERT_EQ(messages_.lines().size(), 1u);
  EXPECT_EQ(messages_.lines()[0],
            "Received message from browser.runtime.sendNativeMessage: " +
                (c.echo.is_null() ? std::string("nil")
                                  : c.echo.dump() + " (" + std::to_string(c.echo.dump().size()) + " bytes)") +
                " (profile: " + c.loggedProfile + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Envelopes, EnvelopeTest,
    ::testing::Values(EnvelopeCase{"NewerSystem",
                                   {14, 0, 0},
                                   R"({"message":{"a":1},"profile":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})",
                                   {{"a", 1}},
                                   "7C9E6679-7425-40DE-944B-E07FC1F90AE7"},
                      EnvelopeCase{"OlderSystem",
                                   {13, 6, 0},
                                   R"({"message":{"a":1},"profile":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})",
                                   {{"a", 1}},
                                   "7C9E6679-7425-40DE-944B-E07FC1F90AE7"},
                      EnvelopeCase{"NoProfile", {14, 0, 0}, R"({"message":"hi"})", "hi", "none"},
                      EnvelopeCase{
                          "ProfileNotAUuid", {14, 0, 0}, R"({"message":"hi","profile":12})", "hi", "none"},
                      EnvelopeCase{"NoMessage",
                                   {14, 0, 0},
                                   R"({"profile":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})",
                                   nullptr,
                                   "7C9E6679-7425-40DE-944B-E07FC1F90AE7"},
                      EnvelopeCase{"NotAnObject", {14, 0, 0}, R"(["message"])", nullptr, "none"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vw
