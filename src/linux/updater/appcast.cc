/*
 * Turns an appcast's XML into update offers and picks the one to install. parseAppcast() parses
 * with libxml2 and reports an error only when the document as a whole is not a usable RSS feed. It
 * hands each direct <item> of the channel to readItem(), which fills an AppcastItem or drops the
 * item when a required field is missing. The small helpers match elements and attributes by name
 * and by whether they carry a namespace. newestApplicable() then filters the parsed items for this
 * platform and version and keeps the newest.
 */
#include "linux/updater/appcast.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>

#include "linux/updater/feed.h"

namespace vw::updater {
namespace {

const char* text(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// Where a name lives: RSS's own names have no namespace; the updater's
// additions have one, matched by local name whatever its URI, since tools
// that write appcasts each declare their own.
enum class Space { kRss, kUpdater };

// kRss requires no namespace at all, and kUpdater accepts any namespace. So <title> matches only
// unprefixed, and <vw:version> matches with whatever URI the feed bound to its prefix.
bool inSpace(const xmlNs* ns, Space space) { return space == Space::kRss ? ns == nullptr : ns != nullptr; }

bool isElement(const xmlNode* node, const char* name, Space space = Space::kRss) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(text(node->name), name) == 0 &&
         inSpace(node->ns, space);
}

// Only the first matching child counts; later duplicates are ignored.
const xmlNode* child(const xmlNode* parent, const char* name, Space space = Space::kRss) {
  for (const xmlNode* n = parent->children; n; n = n->next)
    if (isElement(n, name, space)) return n;
  return nullptr;
}

// xmlNodeGetContent joins the text of all descendants, CDATA included. A null node gives "", which
// lets callers pass child() results straight in.
std::string contentOf(const xmlNode* node) {
  if (!node) return {};
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content ? text(content) : "";
  xmlFree(content);
  return out;
}

std::string trimmed(std::string s) {
  const char* space = " \t\r\n";
  // For "  1.2 \n" this gives "1.2". An all-whitespace string leaves find_first_not_of at npos, so
  // the whole string is erased and the next line erases nothing.
  s.erase(0, s.find_first_not_of(space));
  const auto end = s.find_last_not_of(space);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

std::string attribute(const xmlNode* node, const char* name, Space space = Space::kRss) {
  for (const xmlAttr* a = node->properties; a; a = a->next) {
    if (std::strcmp(text(a->name), name) != 0 || !inSpace(a->ns, space)) continue;
    // The attribute's child nodes are flattened to one string, with entity references replaced by
    // their text.
    xmlChar* value = xmlNodeListGetString(node->doc, a->children, 1);
    std::string out = value ? text(value) : "";
    xmlFree(value);
    return trimmed(out);
  }
  return {};
}

std::optional<std::uint64_t> byteCount(const std::string& s) {
  // Only plain digits are accepted: no sign, space or "0x". At most 18 digits stays below 10^18,
  // well under the uint64 limit, so stoull cannot overflow. For example, "123456" gives 123456 and
  // "-1" gives nullopt.
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(s);
}

std::optional<AppcastItem> readItem(const xmlNode* item) {
  const xmlNode* enclosure = child(item, "enclosure");
  if (!enclosure) return std::nullopt;
  AppcastItem out;
  UpdateOffer& offer = out.offer;
  offer.title = trimmed(contentOf(child(item, "title")));
  out.pubDate = trimmed(contentOf(child(item, "pubDate")));
  offer.releaseNotesHtml = contentOf(child(item, "description"));
  offer.releaseNotesUrl = trimmed(contentOf(child(item, "releaseNotesLink", Space::kUpdater)));
  offer.version = trimmed(contentOf(child(item, "version", Space::kUpdater)));
  // The item's own element wins. The enclosure's attribute is used only when the element is absent
  // or blank.
  if (offer.version.empty()) offer.version = attribute(enclosure, "version", Space::kUpdater);
  offer.shortVersion = trimmed(contentOf(child(item, "shortVersionString", Space::kUpdater)));
  if (offer.shortVersion.empty())
    offer.shortVersion = attribute(enclosure, "shortVersionString", Space::kUpdater);
  // With neither form given, the display version repeats the version, for example "1.1.0".
  if (offer.shortVersion.empty()) offer.shortVersion = offer.version;
  out.minimumSystemVersion = trimmed(contentOf(child(item, "minimumSystemVersion", Space::kUpdater)));
  // An enclosure without vw:os leaves this empty, and newestApplicable compares it exactly, so
  // such an item never matches "linux".
  out.os = attribute(enclosure, "os", Space::kUpdater);
  offer.archiveUrl = attribute(enclosure, "url");
  offer.edSignature = attribute(enclosure, "edSignature", Space::kUpdater);
  const auto length = byteCount(attribute(enclosure, "length"));
  // A zero length is refused as well as an absent one. Any failure drops just this item, not the
  // feed.
  if (!length || *length == 0 || offer.version.empty() || offer.archiveUrl.empty() ||
      offer.edSignature.empty())
    return std::nullopt;
  offer.length = *length;
  return out;
}

}  // namespace

ParsedAppcast parseAppcast(const std::string& text) {
  // The size is checked before parsing, which also keeps the int cast below in range.
  if (text.size() > kMaxAppcastSize) return {{}, "the appcast is larger than 1 MiB"};
  // No network, no entity expansion, no DTD loading: the feed is outside input.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), "appcast.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  // Without a recover flag, xmlReadMemory returns null on any well-formedness error. The NOERROR
  // and NOWARNING flags only silence libxml2's messages.
  if (!doc) return {{}, "the appcast is not XML"};
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || !isElement(root, "rss")) return {{}, "the appcast is not an RSS document"};
  const xmlNode* channel = child(root, "channel");
  if (!channel) return {{}, "the appcast has no channel"};
  ParsedAppcast parsed;
  // Incomplete items vanish without an error, so a feed with none usable yields no items and an
  // empty error.
  for (const xmlNode* n = channel->children; n; n = n->next)
    if (isElement(n, "item"))
      if (auto item = readItem(n)) parsed.items.push_back(std::move(*item));
  return parsed;
}

std::optional<UpdateOffer> newestApplicable(const std::vector<AppcastItem>& items,
                                            const std::string& runningVersion,
                                            const std::string& systemVersion, const std::string& os) {
  const AppcastItem* best = nullptr;
  for (const auto& item : items) {
    if (item.os != os) continue;
    // An empty minimum puts no limit on the system version.
    if (!item.minimumSystemVersion.empty() && compareVersions(systemVersion, item.minimumSystemVersion) < 0)
      continue;
    // An equal version is not an update, so only strictly newer items qualify.
    if (compareVersions(item.offer.version, runningVersion) <= 0) continue;
    // The comparison is strict, so on equal versions the earlier item stays. For example, with 1.1
    // running, items 1.2 and 1.3 leave 1.3.
    if (!best || compareVersions(item.offer.version, best->offer.version) > 0) best = &item;
  }
  if (!best) return std::nullopt;
  return best->offer;
}

}  // namespace vw::updater
