#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vw {

// Serialises a property-list value held as JSON into the XML property-list
// format, laid out the way the platform's serialiser writes it: the XML
// declaration, the Apple DOCTYPE, <plist version="1.0">, one element per line,
// nested elements indented by one tab per level, and dictionary keys in sorted
// order.
//
// Supported: objects (dictionaries), arrays, strings, booleans and integers.
// Anything else (null, reals) cannot be represented and yields nothing, so the
// caller reports a serialisation failure instead of writing a wrong file.
std::optional<std::string> xmlPropertyList(const nlohmann::json& value);

}  // namespace vw
