/*
 * Converts between libplist nodes and nlohmann JSON values in both directions, recursing through
 * arrays and dictionaries, and also parses raw bytes into a node and renders a node as XML.
 * plistToJson walks a node tree, reaching dictionary members through forEachDictEntry, and leaves
 * out any member whose type has no JSON form. jsonToPlist builds a new tree and gives up on the
 * whole value, freeing what it built so far, as soon as one member cannot be represented. Each
 * string that libplist hands back is copied into a std::string and then freed.
 */
#include "linux/plist/plist_json.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace vw {
namespace {

// libplist's C API takes non-const nodes even where it only reads them.
plist_t mut(const void* node) { return const_cast<void*>(node); }

}  // namespace

void forEachDictEntry(const void* dict, const std::function<void(const std::string&, const void*)>& visit) {
  plist_t node = mut(dict);
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(node, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node, it, &key, &value);
    // The end of the dictionary shows as a null value; a key may still have been allocated there,
    // so it is freed before leaving.
    if (!value) {
      std::free(key);
      break;
    }
    // A null key becomes the empty string; the copy is taken before the free so visit never sees
    // libplist's buffer.
    const std::string name(key ? key : "");
    std::free(key);
    visit(name, value);
  }
  // The iterator from plist_dict_new_iter is released here, after the last item.
  std::free(it);
}

std::optional<nlohmann::json> plistToJson(const void* node) {
  plist_t n = mut(node);
  if (!n) return std::nullopt;
  switch (plist_get_node_type(n)) {
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(n, &v);
      return nlohmann::json(v != 0);
    }
    case PLIST_UINT: {
      // libplist keeps every integer in 64 bits; negative ones come back as
      // their two's complement, so read it as signed.
      uint64_t v = 0;
      plist_get_uint_val(n, &v);
      // Example: -5 stored as 0xFFFFFFFFFFFFFFFB casts back to -5.
      return nlohmann::json(static_cast<int64_t>(v));
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(n, &v);
      return nlohmann::json(v);
    }
    case PLIST_STRING: {
      char* v = nullptr;
      plist_get_string_val(n, &v);
      nlohmann::json out = std::string(v ? v : "");
      std::free(v);
      return out;
    }
    case PLIST_ARRAY: {
      nlohmann::json out = nlohmann::json::array();
      const uint32_t count = plist_array_get_size(n);
      for (uint32_t i = 0; i < count; ++i) {
        // An item with no JSON form is skipped, so the items after it move down one index.
        if (auto item = plistToJson(plist_array_get_item(n, i))) out.push_back(std::move(*item));
      }
      return out;
    }
    case PLIST_DICT: {
      nlohmann::json out = nlohmann::json::object();
      forEachDictEntry(n, [&](const std::string& key, const void* value) {
        // A key whose value has no JSON form is left out of the object.
        if (auto item = plistToJson(value)) out[key] = std::move(*item);
      });
      return out;
    }
    default:
      return std::nullopt;
  }
}

void* jsonToPlist(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return plist_new_bool(value.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_integer:
      // A negative value is stored as its two's complement bit pattern, the same form plistToJson
      // reads back as signed; -1 becomes 0xFFFFFFFFFFFFFFFF.
      return plist_new_uint(static_cast<uint64_t>(value.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t v = value.get<uint64_t>();
      // Refused because plistToJson would read such a value back as a negative number.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return nullptr;
      return plist_new_uint(v);
    }
    case nlohmann::json::value_t::number_float:
      return plist_new_real(value.get<double>());
    case nlohmann::json::value_t::string:
      return plist_new_string(value.get_ref<const std::string&>().c_str());
    case nlohmann::json::value_t::array: {
      plist_t out = plist_new_array();
      for (const auto& item : value) {
        plist_t node = static_cast<plist_t>(jsonToPlist(item));
        if (!node) {
          // The partial array and every item appended so far are freed, and nullptr travels up to
          // the outermost call.
          plist_free(out);
          return nullptr;
        }
        plist_array_append_item(out, node);
      }
      return out;
    }
    case nlohmann::json::value_t::object: {
      plist_t out = plist_new_dict();
      for (const auto& [key, item] : value.items()) {
        plist_t node = static_cast<plist_t>(jsonToPlist(item));
        if (!node) {
          plist_free(out);
          return nullptr;
        }
        plist_dict_set_item(out, key.c_str(), node);
      }
      return out;
    }
    default:
      // JSON null, binary and discarded values have no property-list counterpart.
      return nullptr;
  }
}

void* parsePlist(const std::string& bytes) {
  // plist_from_memory takes a 32-bit length, so larger input is refused here rather than
  // truncated.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
  // Starts as nullptr so a parse that sets nothing returns nullptr.
  plist_t out = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &out);
  return out;
}

std::string plistToXml(const void* node) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(mut(node), &xml, &length);
  // The reported length is used rather than a terminator; a null result yields an empty string.
  std::string out(xml ? xml : "", xml ? length : 0);
  plist_to_xml_free(xml);
  return out;
}

}  // namespace vw
