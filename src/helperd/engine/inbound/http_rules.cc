#include "helperd/engine/inbound/http_rules.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/range/iterator_range.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vw::helperd {

namespace http = boost::beast::http;

void joinTransferCodings(http::fields& fields) {
  if (fields.count(http::field::transfer_encoding) < 2) return;
  std::string joined;
  for (const auto& field : boost::make_iterator_range(fields.equal_range(http::field::transfer_encoding))) {
    if (!joined.empty()) joined += ", ";
    joined += field.value();
  }
  fields.set(http::field::transfer_encoding, joined);
}

bool requestFramingIsAmbiguous(const http::fields& fields, bool chunked) {
  if (fields.count(http::field::transfer_encoding) == 0) return false;
  return !chunked || fields.count(http::field::content_length) != 0;
}

namespace {

// Whether `line` is a field named `name` (any case). By hand: Boost 1.74's
// beast::iequals reads a byte past the end once a letter differs only in case.
bool isField(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = line[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != name[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> withoutLengthBesideCoding(std::string_view header) {
  // Every reply passes here: the common case reads the lines and allocates nothing.
  const auto eachLine = [header](auto&& f) {
    const std::string_view text = header;
    for (std::size_t start = 0, i = 0;; ++i) {
      const std::size_t end = text.find("\r\n", start);
      f(i, text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) return;
      start = end + 2;
    }
  };
  bool coding = false;
  bool length = false;
  eachLine([&](std::size_t i, std::string_view line) {
    coding = coding || (i > 0 && isField(line, "transfer-encoding"));
    length = length || (i > 0 && isField(line, "content-length"));
  });
  if (!coding || !length) return std::nullopt;
  std::string kept;
  bool dropping = false;
  eachLine([&](std::size_t i, std::string_view line) {
    // A line starting with a blank continues the field before it.
    const bool continuation = i > 0 && !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (!continuation) dropping = i > 0 && isField(line, "content-length");
    if (dropping) return;
    if (i > 0) kept += "\r\n";  // the start line is always kept
    kept += line;
  });
  return kept;
}

bool replyEndsAtClose(const http::fields& fields, bool chunked) {
  return fields.count(http::field::transfer_encoding) != 0 && !chunked;
}

bool mayResend(http::verb method, bool replyBegun, bool timedOut) {
  if (replyBegun || timedOut) return false;
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
      return true;
    default:
      return false;
  }
}

void dropHopByHop(http::fields& fields) {
  // One pass over the fields: this runs for every message relayed.
  std::vector<std::string> listed;
  for (const auto& field : boost::make_iterator_range(fields.equal_range(http::field::connection))) {
    for (const auto& token : http::token_list(field.value())) {
      // Framing is the serializer's business: keep what it needs.
      if (!boost::beast::iequals(token, "transfer-encoding") &&
          !boost::beast::iequals(token, "content-length"))
        listed.emplace_back(token);
    }
  }
  for (auto it = fields.begin(); it != fields.end();) {
    bool drop = false;
    switch (it->name()) {
      case http::field::connection:
      case http::field::keep_alive:
      case http::field::proxy_connection:
      case http::field::proxy_authorization:
      case http::field::proxy_authenticate:
      case http::field::te:
      case http::field::trailer:
      case http::field::upgrade:
        drop = true;
        break;
      default:
        for (const auto& name : listed) drop = drop || boost::beast::iequals(it->name_string(), name);
    }
    it = drop ? fields.erase(it) : std::next(it);
  }
}

}  // namespace vw::helperd
