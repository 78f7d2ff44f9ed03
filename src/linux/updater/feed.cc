/*
 * Reads the local update feed: turns a feed location into a file path, parses the feed's JSON into
 * one FeedItem with an absolute bundle path, and orders dotted version strings. Parsing never
 * throws; each failure comes back as an error text beside an empty item.
 */
#include "linux/updater/feed.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

namespace vw::updater {
namespace {

// Keeps empty parts: "1..2" gives ["1","","2"] and "" gives [""], and each empty part later reads
// as number 0.
std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A part's leading number (0 when it has none) and what follows it.
std::pair<unsigned long long, std::string> splitPart(const std::string& part) {
  // "10rc1" gives (10, "rc1") and "beta" gives (0, "beta").
  size_t digits = 0;
  unsigned long long value = 0;
  while (digits < part.size() && std::isdigit(static_cast<unsigned char>(part[digits]))) {
    value = value * 10 + static_cast<unsigned>(part[digits] - '0');
    ++digits;
  }
  return {value, part.substr(digits)};
}

std::string percentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes %XX only when two hex digits follow; a lone '%', or one before text that isn't hex,
    // is kept as written.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> feedFilePath(const std::string& feedURL) {
  const std::string scheme = "file://";
  if (feedURL.rfind(scheme, 0) == 0) {
    std::string rest = feedURL.substr(scheme.size());
    // file://localhost/path and file:///path
    if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
    // Any host other than localhost, or a URL with no path, is not a local file.
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    return percentDecoded(rest);
  }
  if (!feedURL.empty() && feedURL.front() == '/') return feedURL;
  return std::nullopt;
}

ParsedFeed parseFeed(const std::string& text, const std::string& feedFilePath) {
  const nlohmann::json feed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!feed.is_object()) return {std::nullopt, "the feed is not a JSON object"};
  auto version = feed.find("version");
  auto bundle = feed.find("bundle");
  if (version == feed.end() || !version->is_string() || version->get<std::string>().empty())
    return {std::nullopt, "the feed has no \"version\" text"};
  if (bundle == feed.end() || !bundle->is_string() || bundle->get<std::string>().empty())
    return {std::nullopt, "the feed has no \"bundle\" path"};
  std::string path = bundle->get<std::string>();
  // A relative path is joined to the feed file's folder: feed "/srv/feed.json" with bundle
  // "V/V.app" gives "/srv/V/V.app". Trailing slashes are then trimmed, but "/" alone is kept.
  if (path.front() != '/') {
    const auto slash = feedFilePath.rfind('/');
    path = feedFilePath.substr(0, slash == std::string::npos ? 0 : slash + 1) + path;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // An absent signature stays empty for the updater to refuse; a signature that isn't text fails
  // the whole parse.
  std::string signature;
  if (auto s = feed.find("edSignature"); s != feed.end()) {
    if (!s->is_string()) return {std::nullopt, "the feed's \"edSignature\" is not text"};
    signature = s->get<std::string>();
  }
  return {FeedItem{version->get<std::string>(), path, std::move(signature)}, {}};
}

int compareVersions(const std::string& a, const std::string& b) {
  const auto pa = splitDots(a);
  const auto pb = splitDots(b);
  // A missing part counts as "0", so "1.2" and "1.2.0" compare equal; "1.10" against "1.9" sees 10
  // > 9 and returns 1.
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const auto [na, ra] = splitPart(i < pa.size() ? pa[i] : "0");
    const auto [nb, rb] = splitPart(i < pb.size() ? pb[i] : "0");
    if (na != nb) return na < nb ? -1 : 1;
    if (ra != rb) {
      // "1.2" is newer than a pre-release "1.2beta"; otherwise by text.
      if (ra.empty()) return 1;
      if (rb.empty()) return -1;
      // Two suffixes are compared byte by byte, so "1.2beta" < "1.2rc".
      return ra < rb ? -1 : 1;
    }
  }
  return 0;
}

}  // namespace vw::updater
