#pragma once

#include <optional>
#include <string>

namespace vw::updater {

// One entry of the updater stand-in's feed: the newest version on offer and
// where its bundle lies.
struct FeedItem {
  std::string version;
  std::string bundlePath;   // absolute
  std::string edSignature;  // base64 Ed25519 signature of the bundle; empty when the feed gives none
};

// The feed location named in Info.plist: a "file://" URL or an absolute
// path. Anything else (a web address) is not something the stand-in fetches.
std::optional<std::string> feedFilePath(const std::string& feedURL);

// Parses a feed file's text, a JSON object such as
//   {"version": "1.2.0", "bundle": "Veldway-1.2.0/Veldway.app", "edSignature": "BASE64"}
// A relative bundle path is taken from the feed file's folder. A missing
// signature is left for the updater to refuse; an error text when the feed
// does not read.
struct ParsedFeed {
  std::optional<FeedItem> item;
  std::string error;
};
ParsedFeed parseFeed(const std::string& text, const std::string& feedFilePath);

// Compares dotted version strings part by part, numerically where a part
// starts with digits ("1.10" > "1.9", "1.2" == "1.2.0"). Negative, zero or
// positive, like strcmp.
int compareVersions(const std::string& a, const std::string& b);

}  // namespace vw::updater
