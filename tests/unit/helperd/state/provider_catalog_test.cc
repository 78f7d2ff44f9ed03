#include "helperd/state/provider_catalog.h"

#include <gtest/gtest.h>

#include "helperd_fakes.h"

namespace vw::helperd {
namespace {

using nlohmann::json;
using test::RecordingLog;
using test::TempDir;
using test::writeText;

TEST(HelperdProviderCatalogTest, ParsesEntriesAndSkipsBadOnes) {
  std::vector<std::string> problems;
  const auto providers = ProviderCatalog::parse(R"({"providers": [
      {"id": "NL-Ams", "name": "Amsterdam", "cc": "NL", "proxy": "203.0.113.7:3128"},
      {"id": "v6", "proxy": "[2001:db8::1]:8080"},
      {"id": "bare"},
      {"id": "socks", "cc": "de", "proxy": "socks5://u:p@proxy.example:1080"},
      {"id": "direct", "name": "not the built-in"},
      {"id": "nl-ams", "name": "repeated"},
      {"id": "bad port", "proxy": "example.net:0"},
      {"id": "noport", "proxy": "example.net"},
      {"id": "badcc", "cc": "Netherlands"},
      {"name": "no id"},
      "text"
  ]})",
                                                problems);
  ASSERT_EQ(providers.size(), 3u);
  EXPECT_EQ(providers[0].kind, UpstreamKind::Http);
  EXPECT_EQ(providers[0].id, "nl-ams");
  EXPECT_EQ(providers[0].name, "Amsterdam");
  EXPECT_EQ(providers[0].cc, "nl");
  EXPECT_EQ(providers[0].host, "203.0.113.7");
  EXPECT_EQ(providers[0].port, 3128);
  EXPECT_EQ(providers[1].host, "2001:db8::1");
  EXPECT_EQ(providers[2].id, "socks");
  EXPECT_EQ(providers[2].kind, UpstreamKind::Socks5);
  EXPECT_EQ(providers[2].username, "u");
  ASSERT_EQ(problems.size(), 8u);
  // Each reason names the entry (counted from 1) and what is wrong with it.
  EXPECT_EQ(problems[0], "entry 3 (\"bare\") has no \"proxy\"");
  EXPECT_EQ(problems[4], "entry 8 (\"noport\"): \"proxy\" has no valid host:port");
}

TEST(HelperdProviderCatalogTest, UpstreamForms) {
  struct Case {
    std::string text;
    std::optional<Upstream> expected;
  };
  using K = UpstreamKind;
  const Case cases[] = {
      {"203.0.113.7:3128", Upstream{K::Http, "203.0.113.7", 3128, "", ""}},
      {"Proxy.Example.:8080", Upstream{K::Http, "proxy.example", 8080, "", ""}},
      {"http://proxy.example:3128", Upstream{K::Http, "proxy.example", 3128, "", ""}},
      {"HTTP://proxy.example:3128/", Upstream{K::Http, "proxy.example", 3128, "", ""}},
      {"http://[2001:db8::1]:3128", Upstream{K::Http, "2001:db8::1", 3128, "", ""}},
      {"socks5://127.0.0.1:1080", Upstream{K::Socks5, "127.0.0.1", 1080, "", ""}},
      {"socks5://alice:s3cret@proxy.example:1080",
       Upstream{K::Socks5, "proxy.example", 1080, "alice", "s3cret"}},
      // Percent-encoded ':' '@' '%' in the password; the last '@' ends the credentials.
      {"socks5://al%40ce:p%3Aw%40d%25@[::1]:1080", Upstream{K::Socks5, "::1", 1080, "al@ce", "p:w@d%"}},
      {"socks5://bob:p@ss@proxy.example:1080", Upstream{K::Socks5, "proxy.example", 1080, "bob", "p@ss"}},
      {"http://user:pw@proxy.example:3128", Upstream{K::Http, "proxy.example", 3128, "user", "pw"}},
      {"http://us%3Aer:pw@proxy.example:3128", std::nullopt},  // Basic takes no ':' in the user name
      {"user:pw@proxy.example:3128", std::nullopt},            // a login wants its scheme
      // Tor: by its name, or its SOCKS port of this machine without a login.
      {"tor", Upstream{K::Socks5, "127.0.0.1", 9050, "", "", true}},
      {"TOR", Upstream{K::Socks5, "127.0.0.1", 9050, "", "", true}},
      {"socks5://127.0.0.1:9050", Upstream{K::Socks5, "127.0.0.1", 9050, "", "", true}},
      {"socks5://localhost:9050", Upstream{K::Socks5, "localhost", 9050, "", "", true}},
      {"socks5://me:pw@127.0.0.1:9050", Upstream{K::Socks5, "127.0.0.1", 9050, "me", "pw", false}},
      {"socks5://127.0.0.1:9150", Upstream{K::Socks5, "127.0.0.1", 9150, "", "", false}},
      {"ssh://me@server.example", Upstream{K::Ssh, "server.example", 22, "me", ""}},
      {"SSH://Server.Example:2222/", Upstream{K::Ssh, "server.example", 2222, "", ""}},
      {"ssh://deploy.bot-1@[2001:db8::2]:22", Upstream{K::Ssh, "2001:db8::2", 22, "deploy.bot-1", ""}},
      {"ssh://[2001:db8::2]", Upstream{K::Ssh, "2001:db8::2", 22, "", ""}},
      {"ssh://me:pw@server.example", std::nullopt},             // keys or the agent log in, never a password
      {"ssh://-oProxyCommand=x@server.example", std::nullopt},  // nothing ssh could read as an option
      {"ssh://m e@server.example", std::nullopt},
      {"ssh://@server.example", std::nullopt},
      {"ssh://server.example:0", std::nullopt},
      {"ssh://server.example/path", std::nullopt},
      {"ssh://", std::nullopt},
      {"", std::nullopt},
      {"proxy.example", std::nullopt},
      {"proxy.example:0", std::nullopt},
      {"proxy.example:65536", std::nullopt},
      {"http://proxy.example", std::nullopt},
      {"http://proxy.example:3128/path", std::nullopt},
      // An HTTPS proxy: the HTTP proxy inside TLS, with or without a login.
      {"https://proxy.example:443", Upstream{K::Http, "proxy.example", 443, "", "", false, true}},
      {"HTTPS://user:pw@[::1]:8443/", Upstream{K::Http, "::1", 8443, "user", "pw", false, true}},
      {"https://us%3Aer:pw@proxy.example:443", std::nullopt},
      {"https://proxy.example", std::nullopt},
      {"socks4://proxy.example:1080", std::nullopt},
      {"socks5://:pw@proxy.example:1080", std::nullopt},
      {"socks5://user@proxy.example:1080", std::nullopt},
      {"socks5://user:@proxy.example:1080", std::nullopt},
      {"socks5://user:p%zz@proxy.example:1080", std::nullopt},
      {"socks5://" + std::string(256, 'u') + ":pw@proxy.example:1080", std::nullopt},
      {"socks5://a b:1080", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto got = parseUpstream(c.text, why);
    EXPECT_EQ(got, c.expected) << c.text;
    if (!c.expected) {
      EXPECT_FALSE(why.empty()) << c.text;
      EXPECT_EQ(why.find("s3cret"), std::string::npos);
    }
  }
}

TEST(HelperdProviderCatalogTest, ProvidersListShowsSkippedEntriesAndChecksButNeverCredentials) {
  TempDir dir;
  RecordingLog log;
  const auto file = dir.path() / "providers.json";
  writeText(file, R"({"providers": [
      {"id": "s", "cc": "de", "proxy": "socks5://alice:s3cret@127.0.0.1:1080"},
      {"id": "broken", "proxy": "ftp://127.0.0.1:21"}]})");
  ProviderCatalog catalog(file, log);
  ASSERT_TRUE(catalog.refresh());
  json list = catalog.toJson();
  ASSERT_EQ(list["providers"].size(), 2u);
  EXPECT_EQ(list["providers"][1]["type"], "socks5");
  EXPECT_EQ(list["providers"][1]["lastCheckAt"], nullptr);
  EXPECT_EQ(list["providers"][1]["lastError"], nullptr);
  ASSERT_EQ(list["problems"].size(), 1u);
  EXPECT_NE(list["problems"][0].get<std::string>().find("only http://, https://, socks5://, ssh:// and tor"),
            std::string::npos);
  EXPECT_TRUE(log.contains("entry 2 (\"broken\")"));
  EXPECT_EQ(list.dump().find("s3cret"), std::string::npos);

  const Upstream upstream = catalog.providers()[1].upstream();
  EXPECT_TRUE(catalog.recordCheck("s", upstream, 1700000000, "upstream refused the tunnel"));
  list = catalog.toJson();
  EXPECT_EQ(list["providers"][1]["connected"], false);
  EXPECT_EQ(list["providers"][1]["lastCheckAt"], 1700000000.0);
  EXPECT_EQ(list["providers"][1]["lastError"], "upstream refused the tunnel");
  EXPECT_TRUE(catalog.recordCheck("s", upstream, 1700000060, ""));
  list = catalog.toJson();
  EXPECT_EQ(list["providers"][1]["connected"], true);
  EXPECT_EQ(list["providers"][1]["lastError"], nullptr);
  // A check through credentials the entry no longer has counts for nothing.
  Upstream old = upstream;
  old.password = "old";
  EXPECT_FALSE(catalog.recordCheck("s", old, 1700000120, "auth failed"));
  for (const auto& line : log.lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(HelperdProviderCatalogTest, UnusableFileLeavesDirectOnly) {
  for (const char* text : {"", "{", "[]", R"({"providers": {}})"}) {
    std::vector<std::string> problems;
    EXPECT_TRUE(ProviderCatalog::parse(text, problems).empty()) << text;
    EXPECT_EQ(problems.size(), 1u) << text;
  }
}

TEST(HelperdProviderCatalogTest, FollowsTheFileAndKeepsCheckResultsOfUnchangedEntries) {
  TempDir dir;
  RecordingLog log;
  const auto file = dir.path() / "providers.json";
  ProviderCatalog catalog(file, log);
  catalog.refresh();
  ASSERT_EQ(catalog.providers().size(), 1u);
  EXPECT_EQ(catalog.providers()[0].id, "direct");
  EXPECT_TRUE(catalog.providers()[0].connected);

  writeText(file,
            R"({"providers": [{"id": "a", "proxy": "127.0.0.1:9"}, {"id": "b", "proxy": "127.0.0.1:8"}]})");
  EXPECT_TRUE(catalog.refresh());
  ASSERT_EQ(catalog.providers().size(), 3u);
  EXPECT_FALSE(catalog.providers()[1].connected);
  const auto generation = catalog.generation();
  const auto upstream = [](const char* text) {
    std::string why;
    return *parseUpstream(text, why);
  };
  EXPECT_TRUE(catalog.recordCheck("a", upstream("127.0.0.1:9"), 0, ""));
  EXPECT_FALSE(catalog.recordCheck("a", upstream("127.0.0.1:9"), 0, ""));
  EXPECT_FALSE(
      catalog.recordCheck("a", upstream("127.0.0.1:10"), 0, "refused"));  // a check of an old endpoint
  EXPECT_GT(catalog.generation(), generation);
  EXPECT_FALSE(catalog.refresh());  // file unchanged

  writeText(file, R"({"providers": [{"id": "a", "proxy": "127.0.0.1:9", "name": "renamed"}]})");
  EXPECT_TRUE(catalog.refresh());
  EXPECT_TRUE(catalog.providers()[1].connected);
  EXPECT_EQ(catalog.toJson()["providers"][1], (json{{"id", "a"},
                                                    {"name", "renamed"},
                                                    {"cc", ""},
                                                    {"connected", true},
                                                    {"type", "http"},
                                                    {"lastCheckAt", nullptr},
                                                    {"lastError", nullptr},
                                                    {"kind", "http"},
                                                    {"host", "127.0.0.1"},
                                                    {"port", 9},
                                                    {"login", false},
                                                    {"user", ""},
                                                    {"checked", true},
                                                    {"state", "working"},
                                                    {"hint", "Works; nothing to do."},
                                                    {"passwordIn", nullptr},
                                                    {"passwordNote", ""}}));

  std::filesystem::remove(file);
  EXPECT_TRUE(catalog.refresh());
  EXPECT_EQ(catalog.providers().size(), 1u);
}

// Where each entry's password is: in "proxy" (written by hand, or put there
// because no keyring took it) or in the keyring, filled in once the helper
// has read it from there.
TEST(HelperdProviderCatalogTest, PasswordsKeptInTheKeyringAreReferencedAndFilledIn) {
  TempDir dir;
  RecordingLog log;
  const auto file = dir.path() / "providers.json";
  writeText(file, R"({"providers": [
      {"id": "hand", "proxy": "http://ann:typed@127.0.0.1:3128"},
      {"id": "fallback", "proxy": "http://ann:kept@127.0.0.1:3128", "passwordIn": "file"},
      {"id": "ring", "proxy": "https://ann@127.0.0.1:8443", "passwordIn": "keyring"},
      {"id": "both", "proxy": "socks5://ann:here@127.0.0.1:1080", "passwordIn": "keyring"},
      {"id": "nologin", "proxy": "127.0.0.1:3128"},
      {"id": "server", "proxy": "ssh://ann@203.0.113.7"},
      {"id": "userless", "proxy": "http://ann@127.0.0.1:3128"},
      {"id": "odd", "proxy": "http://ann@127.0.0.1:3128", "passwordIn": "vault"}]})");
  ProviderCatalog catalog(file, log);
  ASSERT_TRUE(catalog.refresh());
  struct Case {
    std::string id;
    std::string passwordIn;  // in the list; null when empty
    std::string password;    // what the engine logs in with
    std::string note;        // a part of the sentence
  };
  const Case cases[] = {
      {"hand", "file", "typed", "written in providers.json"},
      {"fallback", "file", "kept", "No desktop keyring answered"},
      {"ring", "keyring", "", "kept in the desktop keyring"},
      {"both", "file", "here", "written in providers.json"},
      {"nologin", "", "", ""},
      {"server", "", "", ""},  // its keys log in: nothing in the keyring or the file
  };
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.id);
    const Provider* found = nullptr;
    for (const auto& p : catalog.providers())
      if (p.id == c.id) found = &p;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->password, c.password);
    json entry;
    const json list = catalog.toJson();
    for (const auto& e : list["providers"])
      if (e["id"] == c.id) entry = e;
    EXPECT_EQ(entry["passwordIn"], c.passwordIn.empty() ? json(nullptr) : json(c.passwordIn));
    EXPECT_NE(entry["passwordNote"].get<std::string>().find(c.note), std::string::npos) << entry;
  };
  for (const auto& c : cases) check(c);
  // A user without a password needs the keyring's reference; the reference needs "keyring" or "file".
  EXPECT_EQ(catalog.providers().size(), 7u);
  ASSERT_EQ(catalog.problems().size(), 2u);
  EXPECT_NE(catalog.problems()[0].find("\"userless\""), std::string::npos);
  EXPECT_NE(catalog.problems()[1].find("\"passwordIn\""), std::string::npos);
  EXPECT_EQ(catalog.toJson().dump().find("typed"), std::string::npos);

  // Only the keyring's entry is wanted from there; once read, it is used.
  EXPECT_EQ(catalog.secretsWanted(), std::vector<std::string>{"ring"});
  catalog.setSecret("ring", "from-keyring", "");
  EXPECT_TRUE(catalog.refresh());
  EXPECT_TRUE(catalog.secretsWanted().empty());
  check({"ring", "keyring", "from-keyring", "kept in the desktop keyring"});
  EXPECT_EQ(catalog.toJson().dump().find("from-keyring"), std::string::npos);

  // Not there: the sentence says so and what to do.
  catalog.setSecret("ring", std::nullopt, "it is not there");
  EXPECT_TRUE(catalog.refresh());
  check({"ring", "keyring", "",
         "could not be read from the desktop keyring (it is not there): enter it again"});
}

TEST(HelperdProviderCatalogTest, ProxyWithoutPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://ann:pw@proxy.example:3128", "http://ann@proxy.example:3128"},
      {"https://ann:p@ss@[::1]:8443", "https://ann@[::1]:8443"},
      {"socks5://ann:p%3Aw@127.0.0.1:1080", "socks5://ann@127.0.0.1:1080"},
      {"http://ann@[::1]:3128", "http://ann@[::1]:3128"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"tor", "tor"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(proxyWithoutPassword(text), expected) << text;
}

}  // namespace
}  // namespace vw::helperd
