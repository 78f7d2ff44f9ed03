#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helperd/control/control_api.h"

namespace vw::helperd {

// The verdict on a request from its header alone, before any of its body is
// read: whether a web page could have sent it, and whether the helper takes
// it at all.
struct Screening {
  int status = 0;  // 0: go on and read the body; else refuse with this status
  std::string error;
  std::string_view allow;  // with 405
  Route route = Route::Status;
  bool expectsContinue = false;  // "Expect: 100-continue"
};

// The rules, in order:
//  403 unless there is exactly one Host and it is "127.0.0.1:<port>",
//      "localhost:<port>" or "[::1]:<port>"; an absolute-form target must
//      name one of these too. A browser puts the name it resolved in Host,
//      so a rebinding host name never passes;
//  403 for any Origin header, and for Sec-Fetch-Site "cross-site" or
//      "same-site": a page's fetch or form carries one of these;
//  404 unknown path, 405 wrong method;
//  415 for a POST whose media type is not application/json (a page can only
//      send a cross-origin POST without a preflight as a form or text type);
//  413 for a declared body above kMaxBodyBytes.
Screening screenRequest(const boost::beast::http::request_header<>& header, std::uint16_t port,
                        std::optional<std::uint64_t> contentLength);

// The path of an allowed request target (query removed), or nothing when the
// target is not origin-form or an http:// URI naming one of our authorities.
std::optional<std::string_view> allowedPath(std::string_view target, std::uint16_t port);

bool isAllowedAuthority(std::string_view authority, std::uint16_t port);

}  // namespace vw::helperd
