/*
 * Turns a JSON-held property-list value into XML property-list text. xmlPropertyList writes the
 * fixed header, then appendValue recurses through the value, appending to one shared string. At
 * the first unsupported type appendValue returns false, and the partly built text is dropped.
 */
#include "core/helper/xml_plist.h"

namespace vw {
namespace {

// Only &, < and > are replaced; quotes pass through unchanged, because this text is only ever
// placed inside element content, never in an attribute.
void appendEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

// depth is the tab count for this value's own line. For example, {"a":[true]} becomes "<dict>",
// "\t<key>a</key>", "\t<array>", "\t\t<true/>", "\t</array>", "</dict>". A key line uses indent
// plus one tab, so it lines up with its value.
bool appendValue(std::string& out, const nlohmann::json& value, int depth) {
  const std::string indent(static_cast<size_t>(depth), '\t');
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      // An empty dictionary or array is written as a single self-closing element.
      if (value.empty()) {
        out += indent + "<dict/>\n";
        return true;
      }
      out += indent + "<dict>\n";
      // nlohmann's object keeps its keys sorted, which is the order the
      // platform's serialiser writes them in.
      for (const auto& [key, member] : value.items()) {
        out += indent + "\t<key>";
        appendEscaped(out, key);
        out += "</key>\n";
        if (!appendValue(out, member, depth + 1)) return false;
      }
      out += indent + "</dict>\n";
      return true;
    case nlohmann::json::value_t::array:
      if (value.empty()) {
        out += indent + "<array/>\n";
        return true;
      }
      out += indent + "<array>\n";
      for (const auto& element : value)
        if (!appendValue(out, element, depth + 1)) return false;
      out += indent + "</array>\n";
      return true;
    case nlohmann::json::value_t::string:
      out += indent + "<string>";
      appendEscaped(out, value.get_ref<const std::string&>());
      out += "</string>\n";
      return true;
    case nlohmann::json::value_t::boolean:
      out += indent + (value.get<bool>() ? "<true/>\n" : "<false/>\n");
      return true;
    case nlohmann::json::value_t::number_integer:
      out += indent + "<integer>" + std::to_string(value.get<int64_t>()) + "</integer>\n";
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out += indent + "<integer>" + std::to_string(value.get<uint64_t>()) + "</integer>\n";
      return true;
    // Null, floating-point numbers and any other JSON type end up here and fail the whole
    // serialisation.
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> xmlPropertyList(const nlohmann::json& value) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  if (!appendValue(out, value, 0)) return std::nullopt;
  out += "</plist>\n";
  return out;
}

}  // namespace vw
