/*
 * Table tests for two HTTP rules of the inbound engine. The first is the header rewrite that drops
 * Content-Length when a Transfer-Encoding is also present. The second decides whether a request
 * may be sent to the origin again. Each row is checked on its own, and the row's input is streamed
 * into the failure message so a failing row names itself.
 */
#include "helperd/engine/inbound/http_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vw::helperd {
namespace {

namespace http = boost::beast::http;

TEST(HelperdHttpRulesTest, ALengthBesideACodingIsDroppedAndOnlyThere) {
  // header is a status line plus header fields, without the final blank line. result is nullopt
  // when the text needs no change, and otherwise the rewritten text.
  struct Case {
    std::string header;
    std::optional<std::string> result;
  };
  const std::string start = "HTTP/1.1 200 OK\r\n";
  // A lone length or a lone coding is left alone, and so is a field whose name merely ends in
  // Transfer-Encoding. With both present, every Content-Length field goes, in any letter case,
  // together with its folded continuation lines, and the remaining fields keep their order.
  const Case cases[] = {
      {start + "Content-Length: 5", std::nullopt},
      {start + "Transfer-Encoding: chunked", std::nullopt},
      {start + "X-Transfer-Encoding: gzip\r\nContent-Length: 5", std::nullopt},
      {start + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\nServer: x",
       start + "Transfer-Encoding: gzip\r\nServer: x"},
      {start + "content-LENGTH: 5\r\nDate: y\r\ntransfer-encoding: chunked\r\nContent-Length: 5",
       start + "Date: y\r\ntransfer-encoding: chunked"},
      // A folded line belongs to the field before it.
      {start + "Content-Length: 5\r\n 6\r\nTransfer-Encoding: gzip\r\n\tfolded",
       start + "Transfer-Encoding: gzip\r\n\tfolded"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutLengthBesideCoding(c.header), c.result) << c.header;
}

TEST(HelperdHttpRulesTest, ARequestIsResentOnlyWhenThatDoesNoHarmNothingCameBackAndTheWaitDidNotRunOut) {
  struct Case {
    http::verb method;
    bool replyBegun;
    bool timedOut;
    bool resend;
  };
  // Only GET, HEAD, OPTIONS, TRACE, PUT and DELETE may be resent, and even they may not once a
  // reply has begun or the wait timed out.
  const Case cases[] = {
      {http::verb::get, false, false, true},
      {http::verb::head, false, false, true},
      {http::verb::options, false, false, true},
      {http::verb::trace, false, false, true},
      {http::verb::put, false, false, true},
      {http::verb::delete_, false, false, true},
      {http::verb::post, false, false, false},
      {http::verb::patch, false, false, false},
      {http::verb::unknown, false, false, false},
      // The origin answered, or may still be working on it.
      {http::verb::get, true, false, false},
      {http::verb::get, false, true, false},
      {http::verb::put, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mayResend(c.method, c.replyBegun, c.timedOut), c.resend)
        << http::to_string(c.method) << " replyBegun=" << c.replyBegun << " timedOut=" << c.timedOut;
  }
}

}  // namespace
}  // namespace vw::helperd
