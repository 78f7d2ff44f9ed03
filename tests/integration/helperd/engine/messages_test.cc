// Plain HTTP through the engine as a broken or hostile peer may frame it: a
// body framed two ways is never passed on as it came, a reply that ends with
// its connection ends the client's connection too, and a request goes twice
// only when that does no harm.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "http_exchange.h"
#include "scripted_origin.h"
#include "veldwayd_process.h"

namespace vw::helperd::test {
namespace {

class HelperdMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
    ASSERT_EQ(postJson(daemon_.port(), "/up", "{}").status, 200) << daemon_.log();
  }

  ScratchDir home_;
  Veldwayd daemon_{home_.path()};
};

// Answers each request with the request as it arrived.
void echoRequests(ScriptedOrigin::Connection& c) {
  for (std::string r; !(r = c.readRequest()).empty();)
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.size()) + "\r\n\r\n" + r);
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const std::string kChunkedHello = "5\r\nhello\r\n0\r\n\r\n";

TEST_F(HelperdMessagesTest, ARequestWhoseBodyIsFramedTwoWaysIsRefusedAndNeverForwarded) {
  ScriptedOrigin origin(echoRequests);
  const std::string target = "http://" + origin.authority() + "/upload";
  struct Case {
    const char* what;
    Fields framing;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a coding after chunked", {{"Transfer-Encoding", "chunked, gzip"}}, kChunkedHello},
      {"a coding without chunked", {{"Transfer-Encoding", "gzip"}}, "hello"},
      {"a coding, then a length", {{"Transfer-Encoding", "gzip"}, {"Content-Length", "5"}}, "hello"},
      {"a length, then a coding", {{"Content-Length", "5"}, {"Transfer-Encoding", "gzip"}}, "hello"},
      {"chunked and a length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "15"}}, kChunkedHello},
  };
  for (const auto& c : cases) {
    Fields fields = c.framing;
    fields.emplace(fields.begin(), "Host", origin.authority());
    const HttpReply reply = sendOnce(daemon_.proxyPort(), rawRequest("POST", target, fields, c.body));
    EXPECT_EQ(reply.status, 400) << c.what << ": " << reply.body;
  }
  EXPECT_EQ(origin.requests(), std::vector<std::string>{}) << "nothing reached the origin";
}

TEST_F(HelperdMessagesTest, AChunkedRequestBodyGoesOnChunkedUnderOneTransferEncoding) {
  ScriptedOrigin origin(echoRequests);
  const std::string target = "http://" + origin.authority() + "/upload";
  struct Case {
    Fields framing;
    std::string forwarded;  // the Transfer-Encoding the origin gets
  };
  const std::vector<Case> cases = {
      {{{"Transfer-Encoding", "chunked"}}, "chunked"},
      // Two fields are one list; a hop that reads only the first would take
      // the chunks for the body itself.
      {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, "gzip, chunked"},
  };
  for (const auto& c : cases) {
    Fields fields = c.framing;
    fields.emplace(fields.begin(), "Host", origin.authority());
    HttpConnection browser(daemon_.proxyPort());
    const HttpReply reply = browser.send(rawRequest("POST", target, fields, kChunkedHello));
    ASSERT_EQ(reply.status, 200) << c.forwarded;
    const std::string seen = lower(reply.body);
    EXPECT_EQ(countOf(seen, "\r\ntransfer-encoding:"), 1u) << reply.body;
    EXPECT_NE(seen.find("\r\ntransfer-encoding: " + c.forwarded + "\r\n"), std::string::npos) << reply.body;
    EXPECT_EQ(seen.find("content-length"), std::string::npos) << reply.body;
    EXPECT_TRUE(seen.ends_with("\r\n\r\n" + kChunkedHello)) << reply.body;
    // The body ended where it ended: the next request on the kept connection
    // to the origin starts clean.
    const HttpReply next = browser.send(rawRequest("GET", target, {{"Host", origin.authority()}}));
    EXPECT_TRUE(next.body.starts_with("GET /upload HTTP/1.1\r\n")) << next.body;
    for (const auto& seen : origin.requests())
      EXPECT_TRUE(seen.starts_with("POST ") || seen.starts_with("GET ")) << "the origin read: " << seen;
  }
}

TEST_F(HelperdMessagesTest, AReplyIsFramedByItsCodingAloneAndOneThatEndsAtTheOriginsCloseEndsTheClients) {
  struct Case {
    const char* what;
    std::string framing;  // the reply's header fields; the origin closes after the reply
    std::string body;
    std::string seenBody;
    std::string transferEncoding;
    bool closes;  // the client's connection ends after the reply
  };
  // Framed by the length, the rest of the body would pass for the next reply
  // on the client's connection.
  const std::string rest = "hello, and the rest";
  const std::vector<Case> cases = {
      {"a coding, then a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", rest, rest, "gzip",
       true},
      {"a length, then a coding", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", rest, rest, "gzip",
       true},
      {"a coding alone", "Transfer-Encoding: gzip\r\n", rest, rest, "gzip", true},
      {"chunked, then a length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", kChunkedHello,
       "hello", "chunked", false},
      {"a length, then chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", kChunkedHello,
       "hello", "chunked", false},
  };
  for (const auto& c : cases) {
    // A body that ends at the close ends the origin's connection; the others
    // go on.
    ScriptedOrigin origin([&](ScriptedOrigin::Connection& connection) {
      while (!connection.readRequest().empty()) {
        connection.send("HTTP/1.1 200 OK\r\n" + c.framing + "\r\n" + c.body);
        if (c.closes) return;
      }
    });
    HttpConnection browser(daemon_.proxyPort());
    const std::string request =
        rawRequest("GET", "http://" + origin.authority() + "/page", {{"Host", origin.authority()}});
    const HttpReply reply = browser.send(request);
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(reply.body, c.seenBody) << c.what;
    EXPECT_EQ(reply.header("transfer-encoding"), c.transferEncoding) << c.what;
    EXPECT_FALSE(reply.has("content-length")) << c.what << ": " << reply.header("content-length");
    // The client's connection carries another request only when its reply had an end of its own.
    EXPECT_EQ(browser.send(request).status, c.closes ? 0 : 200) << c.what;
  }
}

TEST_F(HelperdMessagesTest, AChunkedReplyStaysChunkedUnderOneTransferEncodingAndKeepsBothConnections) {
  for (const std::string codings :
       {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"}) {
    ScriptedOrigin origin([&](ScriptedOrigin::Connection& connection) {
      while (!connection.readRequest().empty())
        connection.send("HTTP/1.1 200 OK\r\n" + codings + "\r\n" + kChunkedHello);
    });
    HttpConnection browser(daemon_.proxyPort());
    for (const std::string path : {"/one", "/two"}) {
      const HttpReply reply = browser.send(
          rawRequest("GET", "http://" + origin.authority() + path, {{"Host", origin.authority()}}));
      ASSERT_EQ(reply.status, 200) << codings << path;
      EXPECT_EQ(reply.body, "hello") << codings << path;
      EXPECT_TRUE(reply.header("transfer-encoding").ends_with("chunked"))
          << reply.header("transfer-encoding");
    }
    EXPECT_EQ(origin.connections(), 1) << codings;
  }
}

TEST_F(HelperdMessagesTest, AReplyThatCameWholeReachesTheClientByteForByteButItsConnectionFields) {
  struct Case {
    const char* what;
    const char* method;
    bool clientCloses;       // the client's request says Connection: close
    std::string fromOrigin;  // the origin's whole reply
    std::string toClient;    // what the client reads
  };
  const std::vector<Case> cases = {
      {"fields in their order, the origin's reason, its connection fields dropped", "GET", false,
       "HTTP/1.1 200 Fine\r\nX-B: 2\r\nContent-Length: 5\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
       "Keep-Alive: timeout=5\r\nX-A: 1\r\n\r\nhello",
       "HTTP/1.1 200 Fine\r\nX-B: 2\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello"},
      {"a reply to HEAD has a length and no body", "HEAD", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
      {"no content", "GET", false, "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"},
      {"an empty body and no reason", "GET", false, "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"a client that closes is told so", "GET", true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"},
  };
  for (const auto& c : cases) {
    ScriptedOrigin origin([&](ScriptedOrigin::Connection& connection) {
      while (!connection.readRequest().empty()) connection.send(c.fromOrigin);
    });
    Fields fields = {{"Host", origin.authority()}, {"X-Client", "1"}};
    if (c.clientCloses) fields.emplace_back("Connection", "close");
    HttpConnection browser(daemon_.proxyPort());
    ASSERT_TRUE(browser.write(rawRequest(c.method, "http://" + origin.authority() + "/page", fields)))
        << c.what;
    EXPECT_EQ(browser.read(c.toClient.size()), c.toClient) << c.what;
    if (c.clientCloses) {
      EXPECT_TRUE(browser.closedByPeer()) << c.what;
    } else {
      // Nothing more came with it: the next reply on the connection is the next request's.
      const bool head = std::string(c.method) == "HEAD";
      const HttpReply next = browser.send(
          rawRequest(c.method, "http://" + origin.authority() + "/next", {{"Host", origin.authority()}}),
          head);
      EXPECT_EQ(next.status, std::stoi(c.toClient.substr(9, 3))) << c.what;
      EXPECT_EQ(origin.connections(), 1) << c.what << ": the connection to the origin is kept";
    }
    ASSERT_FALSE(origin.requests().empty()) << c.what;
    EXPECT_EQ(origin.requests().front(), std::string(c.method) + " /page HTTP/1.1\r\nX-Client: 1\r\nHost: " +
                                             origin.authority() + "\r\n\r\n")
        << c.what;
  }
}

TEST_F(HelperdMessagesTest, ARequestGoesAgainOnANewConnectionOnlyWhenSendingItTwiceDoesNoHarm) {
  struct Case {
    const char* method;
    bool partialReply;  // some of a reply came before the origin closed
    bool sentAgain;
  };
  const std::vector<Case> cases = {
      {"GET", false, true},    {"HEAD", false, true},  {"OPTIONS", false, true}, {"PUT", false, true},
      {"DELETE", false, true}, {"POST", false, false}, {"PATCH", false, false},  {"GET", true, false},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.method) + (c.partialReply ? " after part of a reply" : "");
    // The first connection serves one request and is kept; the origin closes
    // it on reading the next. Later connections answer every request.
    ScriptedOrigin origin([&](ScriptedOrigin::Connection& connection) {
      if (connection.index == 0) {
        if (connection.readRequest().empty()) return;
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        if (connection.readRequest().empty()) return;
        if (c.partialReply) connection.send("HTTP/1.1 200 OK\r\nContent-Le");
        return;
      }
      while (!connection.readRequest().empty()) connection.send("HTTP/1.1 204 No Content\r\n\r\n");
    });
    const std::string base = "http://" + origin.authority();
    HttpConnection browser(daemon_.proxyPort());
    ASSERT_EQ(browser.send(rawRequest("GET", base + "/first", {{"Host", origin.authority()}})).status, 200);
    const HttpReply reply =
        browser.send(rawRequest(c.method, base + "/again", {{"Host", origin.authority()}}));
    EXPECT_EQ(reply.status, c.sentAgain ? 204 : 502) << what << ": " << reply.body;
    EXPECT_EQ(origin.requests().size(), c.sentAgain ? 3u : 2u) << what;
  }
}

}  // namespace
}  // namespace vw::helperd::test
