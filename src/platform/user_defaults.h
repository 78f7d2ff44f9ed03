#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vw {

// The application's standard user defaults. Values are property-list values
// held as JSON (string, integer, real, boolean, array, dictionary). Safe to use
// from any thread; each write is atomic and durable before set() returns.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  virtual std::optional<nlohmann::json> object(std::string_view key) const = 0;
  virtual void set(std::string_view key, nlohmann::json value) = 0;
  virtual void remove(std::string_view key) = 0;

  // Typed reads with the platform's rules for absent or other-typed values.
  // A string, or absent when the value is missing or not a string.
  std::optional<std::string> string(std::string_view key) const {
    auto v = object(key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  }
  // Numbers and booleans convert; anything else (and absence) reads as 0.
  double doubleValue(std::string_view key) const {
    auto v = object(key);
    if (!v) return 0;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number()) return v->get<double>();
    return 0;
  }
  // true/false; a number is true when non-zero; a string is true when it
  // reads "YES", "true" or a non-zero integer (any case); otherwise false.
  bool boolValue(std::string_view key) const {
    auto v = object(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string()) {
      std::string s = v->get<std::string>();
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (s == "yes" || s == "true") return true;
      try {
        return std::stoll(s) != 0;
      } catch (...) {
        return false;
      }
    }
    return false;
  }
  // An array whose elements are all strings; absent otherwise.
  std::optional<std::vector<std::string>> stringArray(std::string_view key) const {
    auto v = object(key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string()) return std::nullopt;
      out.push_back(e.get<std::string>());
    }
    return out;
  }
};

}  // namespace vw
