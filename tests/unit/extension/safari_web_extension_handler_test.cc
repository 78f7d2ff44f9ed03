#include "core/extension/safari_web_extension_handler.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "core/extension/operating_system_version.h"
#include "support/fakes.h"

namespace vw {
namespace {

using nlohmann::json;

constexpr OperatingSystemVersion kSonoma{14, 0, 0};
constexpr OperatingSystemVersion kVentura{13, 6, 0};

constexpr const char* kProfileA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kProfileAUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* kProfileB = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

std::string logLine(const std::string& description, const std::string& profile) {
  return "Received message from browser.runtime.sendNativeMessage: " + description + " (profile: " + profile +
         ")";
}

// The description of a message whose JSON text is `text` and short enough to
// be logged whole.
std::string whole(const std::string& text) { return text + " (" + std::to_string(text.size()) + " bytes)"; }

NSExtensionItem item(PropertyListDictionary userInfo) { return NSExtensionItem{std::move(userInfo)}; }

// One request through the handler: what it logged and the message dictionary
// of its single reply item.
class HandlerTest : public ::testing::Test {
 protected:
  json request(std::vector<std::any> inputItems, OperatingSystemVersion version = kSonoma) {
    SafariWebExtensionHandler handler(log_, version);
    NSExtensionContext context(std::move(inputItems));
    handler.beginRequest(context);
    EXPECT_TRUE(context.completed());
    if (context.returnedItems().size() != 1u) {
      ADD_FAILURE() << "expected exactly one reply item, got " << context.returnedItems().size();
      return nullptr;
    }
    const auto& userInfo = context.returnedItems().front().userInfo;
    if (!userInfo || userInfo->size() != 1u || !userInfo->contains(SFExtensionMessageKey)) {
      ADD_FAILURE() << "reply userInfo is not {SFExtensionMessageKey: ...}";
      return nullptr;
    }
    return userInfo->at(SFExtensionMessageKey);
  }

  std::string onlyLogLine() {
    auto lines = log_.lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines.back();
  }

  test::RecordingLog log_;
};

TEST_F(HandlerTest, DictionaryMessageWithProfileIsLoggedAndEchoed) {
  json message = {{"action", "status"}, {"tabs", {1, 2}}, {"site", "example.org"}};
  json reply = request({item({{SFExtensionMessageKey, message}, {SFExtensionProfileKey, kProfileA}})});

  EXPECT_EQ(onlyLogLine(), logLine(whole(message.dump()), kProfileAUpper));
  EXPECT_EQ(reply, json({{"echo", message}}));
}

TEST_F(HandlerTest, RequestWithoutInputItemsEchoesNull) {
  json reply = request({});

  EXPECT_EQ(onlyLogLine(), logLine("nil", "none"));
  ASSERT_TRUE(reply.is_object());
  ASSERT_TRUE(reply.contains("echo"));
  EXPECT_TRUE(reply["echo"].is_null());
  EXPECT_EQ(reply.size(), 1u);
}

struct NoRequestCase {
  const char* name;
  std::vector<std::any> inputItems;
};
void PrintTo(const NoRequestCase& c, std::ostream* os) { *os << c.name; }

class NoRequestItemTest : public HandlerTest, public ::testing::WithParamInterface<NoRequestCase> {};

// Only the first input item is looked at, and only when it is an extension
// item with a userInfo holding the message.
TEST_P(NoRequestItemTest, EndsInTheSameNullEcho) {
  json reply = request(GetParam().inputItems);
  EXPECT_EQ(onlyLogLine(), logLine("nil", "none"));
  EXPECT_EQ(reply, json({{"echo", nullptr}}));
}

INSTANTIATE_TEST_SUITE_P(Requests, NoRequestItemTest,
                         ::testing::Values(NoRequestCase{"FirstItemIsNotAnExtensionItem",
                                                         {std::string("not an item"),
                                                          item({{SFExtensionMessageKey, "later"},
                                                                {SFExtensionProfileKey, kProfileA}})}},
                                           NoRequestCase{"ItemWithoutUserInfo", {NSExtensionItem{}}},
                                           NoRequestCase{"UserInfoWithoutMessage", {item({{"other", 1}})}}),
                         [](const auto& info) { return info.param.name; });

struct ProfileKeyCase {
  const char* name;
  OperatingSystemVersion version;
  PropertyListDictionary userInfo;
  const char* loggedProfile;
};
void PrintTo(const ProfileKeyCase& c, std::ostream* os) { *os << c.name; }

class ProfileKeyTest : public HandlerTest, public ::testing::WithParamInterface<ProfileKeyCase> {};

// Before 14.0 the profile arrives under "profile"; from 14.0 on under
// SFExtensionProfileKey. The other key is not looked at.
TEST_P(ProfileKeyTest, ReadsTheKeyOfTheRunningSystem) {
  PropertyListDictionary userInfo = GetParam().userInfo;
  userInfo[SFExtensionMessageKey] = "ping";
  json reply = request({item(userInfo)}, GetParam().version);
  EXPECT_EQ(onlyLogLine(), logLine(whole("\"ping\""), GetParam().loggedProfile));
  EXPECT_EQ(reply, json({{"echo", "ping"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ProfileKeyTest,
    ::testing::Values(
        ProfileKeyCase{"OlderUsesProfile", kVentura, {{"profile", kProfileA}}, kProfileAUpper},
        ProfileKeyCase{"OlderIgnoresNewerKey", kVentura, {{SFExtensionProfileKey, kProfileA}}, "none"},
        ProfileKeyCase{"OlderPrefersProfileOverNewerKey",
                       kVentura,
                       {{"profile", kProfileB}, {SFExtensionProfileKey, kProfileA}},
                       kProfileB},
        ProfileKeyCase{"NewerUsesNewerKey", kSonoma, {{SFExtensionProfileKey, kProfileA}}, kProfileAUpper},
        ProfileKeyCase{"NewerIgnoresProfile", kSonoma, {{"profile", kProfileA}}, "none"},
        ProfileKeyCase{"NewerPrefersNewerKeyOverProfile",
                       kSonoma,
                       {{"profile", kProfileB}, {SFExtensionProfileKey, kProfileA}},
                       kProfileAUpper},
        ProfileKeyCase{"LaterReleaseUsesNewerKey",
                       OperatingSystemVersion{15, 1, 0},
                       {{SFExtensionProfileKey, kProfileB}},
                       kProfileB},
        ProfileKeyCase{"LastOlderReleaseUsesProfile",
                       OperatingSystemVersion{13, 99, 99},
                       {{"profile", kProfileB}},
                       kProfileB}),
    [](const auto& info) { return info.param.name; });

class ProfileValueTest : public HandlerTest, public ::testing::WithParamInterface<json> {};

// A profile that is not a UUID is no profile; the message is still echoed.
TEST_P(ProfileValueTest, NonUuidIsLoggedAsNone) {
  json reply = request({item({{SFExtensionMessageKey, 7}, {SFExtensionProfileKey, GetParam()}})});
  EXPECT_EQ(onlyLogLine(), logLine(whole("7"), "none"));
  EXPECT_EQ(reply, json({{"echo", 7}}));
}

INSTANTIATE_TEST_SUITE_P(Values, ProfileValueTest,
                         ::testing::Values(json(42), json(nullptr), json("not-a-uuid"),
                                           json("0f8fad5bd9cb469fa16570867728950e"),
                                           json("{0f8fad5b-d9cb-469f-a165-70867728950e}"),
                                           json("0f8fad5b-d9cb-469f-a165-70867728950g"),
                                           json(" 0f8fad5b-d9cb-469f-a165-70867728950e"),
                                           json::array({kProfileA}), json({{"uuid", kProfileA}})));

struct MessageCase {
  const char* name;
  json message;
  const char* description;
};
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class MessageKindTest : public HandlerTest, public ::testing::WithParamInterface<MessageCase> {};

// Any property-list value is echoed unchanged; its description is its JSON
// text, which keeps the log line one line and a "%" a "%".
TEST_P(MessageKindTest, EchoedUnchangedAndDescribedAsJson) {
  json reply = request({item({{SFExtensionMessageKey, GetParam().message}})});
  EXPECT_EQ(onlyLogLine(), logLine(whole(GetParam().description), "none"));
  EXPECT_EQ(reply, json({{"echo", GetParam().message}}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MessageKindTest,
    ::testing::Values(MessageCase{"String", "100% %@ %s\nnext", R"("100% %@ %s\nnext")"},
                      MessageCase{"Number", 2.5, "2.5"}, MessageCase{"Boolean", false, "false"},
                      MessageCase{"Null", nullptr, "null"},
                      MessageCase{"Array", json::array({"a", json::object(), 3}), R"(["a",{},3])"},
                      MessageCase{"Unicode", "Grüße ✓", "\"Grüße ✓\""}),
    [](const auto& info) { return info.param.name; });

struct LongMessageCase {
  const char* name;
  std::string text;    // the message's JSON text
  std::size_t logged;  // how many of its bytes the log line keeps
};
void PrintTo(const LongMessageCase& c, std::ostream* os) { *os << c.name; }

std::string quoted(std::size_t asciiBytes, const std::string& then = "") {
  return "\"" + std::string(asciiBytes, 'a') + then + "\"";
}

class LongMessageTest : public HandlerTest, public ::testing::WithParamInterface<LongMessageCase> {};

// Messages carry the user's sites: the log keeps only the start of a long one
// and its size, never splits a character, and the echo stays whole.
TEST_P(LongMessageTest, LogsABoundedPrefixAndTheSize) {
  const LongMessageCase& c = GetParam();
  const json message = json::parse(c.text);
  ASSERT_EQ(message.dump(), c.text);
  json reply = request({item({{SFExtensionMessageKey, message}})});
  EXPECT_EQ(reply, json({{"echo", message}}));

  const std::string size = " (" + std::to_string(c.text.size()) + " bytes)";
  const std::string expected =
      c.logged == c.text.size() ? c.text + size : c.text.substr(0, c.logged) + "\u2026" + size;
  EXPECT_EQ(onlyLogLine(), logLine(expected, "none"));
  EXPECT_LE(c.logged, SafariWebExtensionHandler::kLoggedMessageBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LongMessageTest,
    ::testing::Values(
        LongMessageCase{"ExactlyTheBound", quoted(254), 256},
        LongMessageCase{"OneByteOver", quoted(255), 256},
        // A three-byte character on bytes 255-257 and a four-byte one on
        // 254-257: the cut moves back to the character's start.
        LongMessageCase{"ThreeByteCharacterAcrossTheBound", quoted(254, "\u2713\u2713"), 255},
        LongMessageCase{"FourByteCharacterAcrossTheBound", quoted(253, "\U0001F600"), 254},
        LongMessageCase{"TwoByteCharacterEndingAtTheBound", quoted(253, "\u00e9\u00e9"), 256},
        LongMessageCase{
            "SitesNearTheCap",
            json({{"seeds", json::array({std::string(1000 * 1000, 'x'), "private.example"})}}).dump(), 256}),
    [](const auto& info) { return info.param.name; });

TEST(OperatingSystemVersionTest, ParsesDottedVersions) {
  struct Case {
    const char* text;
    std::optional<OperatingSystemVersion> expected;
  };
  const Case cases[] = {
      {"14", OperatingSystemVersion{14, 0, 0}},
      {"13.6", OperatingSystemVersion{13, 6, 0}},
      {"14.2.1", OperatingSystemVersion{14, 2, 1}},
      {"", std::nullopt},
      {"14.", std::nullopt},
      {".14", std::nullopt},
      {"14.2.1.5", std::nullopt},
      {"14a", std::nullopt},
      {"-14", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OperatingSystemVersion::parse(c.text), c.expected) << c.text;
  }
  EXPECT_TRUE(isOperatingSystemAtLeast({14, 0, 0}, {14, 0, 0}));
  EXPECT_FALSE(isOperatingSystemAtLeast({13, 99, 99}, {14, 0, 0}));
  EXPECT_TRUE(isOperatingSystemAtLeast({14, 0, 1}, {14, 0, 0}));
}

}  // namespace
}  // namespace vw
