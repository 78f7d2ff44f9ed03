#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "linux/updater/update_service.h"

namespace vw::updater {

// The appcast: an RSS 2.0 feed whose items each describe one version, with
// the updater's own elements and attributes in a namespace of their own
// (ours is "https://veldway.quillfern.dev/xml-namespaces/update"; they are
// matched by local name in whatever namespace a feed declares for them):
//
//   <item>
//     <title>Veldway 1.1.0</title>
//     <pubDate>Mon, 14 Dec 2026 10:00:00 +0000</pubDate>
//     <vw:version>1.1.0</vw:version>
//     <vw:shortVersionString>1.1.0</vw:shortVersionString>
//     <vw:minimumSystemVersion>5.10</vw:minimumSystemVersion>
//     <vw:releaseNotesLink>https://…/1.1.0.html</vw:releaseNotesLink>
//     <description><![CDATA[<p>What changed</p>]]></description>
//     <enclosure url="https://…/Veldway-1.1.0-linux-x86_64.tar.xz" length="123456"
//                type="application/x-xz" vw:os="linux" vw:version="1.1.0"
//                vw:shortVersionString="1.1.0" vw:edSignature="BASE64"/>
//   </item>
//
// The versions may stand on the item or on its enclosure (the item's win).
struct AppcastItem {
  UpdateOffer offer;
  std::string pubDate;
  std::string os;                    // the enclosure's vw:os; empty when not given
  std::string minimumSystemVersion;  // empty when not given
};

struct ParsedAppcast {
  std::vector<AppcastItem> items;  // only complete items: url, length, version and signature
  std::string error;               // set when the text is not an RSS document
};

// The largest appcast that is read at all.
inline constexpr std::size_t kMaxAppcastSize = 1024 * 1024;

// The platform this build offers updates for, as vw:os names it.
inline constexpr const char* kAppcastOS = "linux";

ParsedAppcast parseAppcast(const std::string& text);

// The newest item for `os` whose minimum system version `systemVersion`
// meets and whose version is newer than `runningVersion`.
std::optional<UpdateOffer> newestApplicable(const std::vector<AppcastItem>& items,
                                            const std::string& runningVersion,
                                            const std::string& systemVersion,
                                            const std::string& os = kAppcastOS);

}  // namespace vw::updater
