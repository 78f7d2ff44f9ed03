#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vw {

// Conversions between property-list values and JSON, the form the core
// holds them in. Kept apart so libplist stays inside the adapters.
//
// string, integer, real, boolean, array and dictionary map one to one;
// integer and real stay distinct. Dates, data and UIDs have no JSON form and
// are left out (an array or dictionary holding one keeps its other members).
//
// The functions take and return libplist's plist_t as void*, so this header
// does not pull libplist into its users.

// Calls `visit` with each key and value (a plist_t) of a dictionary node.
void forEachDictEntry(const void* dict,
                      const std::function<void(const std::string& key, const void* value)>& visit);

// The value of a plist node, or absent when it has no JSON form.
std::optional<nlohmann::json> plistToJson(const void* node);

// A new plist node (owned by the caller, free with plist_free) for `value`,
// or nullptr when the value holds something a property list cannot (null,
// binary, an unsigned integer beyond the signed 64-bit range).
void* jsonToPlist(const nlohmann::json& value);

// Parses an XML or binary property list; nullptr when it does not parse.
void* parsePlist(const std::string& bytes);

// The XML form of `node`.
std::string plistToXml(const void* node);

}  // namespace vw
