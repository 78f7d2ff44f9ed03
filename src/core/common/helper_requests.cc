/*
 * Builds loopback HTTP requests to the helper and reads its JSON status records defensively: a
 * body counts only as an object whose "app" is "veldway", and field readers fall back instead of
 * throwing.
 */
#include "core/common/helper_requests.h"

#include <limits>

namespace vw {

std::vector<int> helperPortList() {
  std::vector<int> ports;
  for (int p = 8770; p <= 8789; ++p) ports.push_back(p);
  return ports;
}

std::string helperUrl(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

HttpRequest helperGet(int port, const std::string& path, Duration timeout) {
  HttpRequest r;
  r.url = helperUrl(port, path);
  r.timeout = timeout;
  r.onlyThisUsersPort = true;
  return r;
}

HttpRequest helperPost(int port, const std::string& path, const nlohmann::json& body, Duration timeout) {
  HttpRequest r;
  r.method = "POST";
  r.url = helperUrl(port, path);
  r.headers.emplace_back("Content-Type", "application/json");
  // dump() without an indent gives the compact one-line serialisation.
  r.body = body.dump();
  r.timeout = timeout;
  r.onlyThisUsersPort = true;
  return r;
}

std::optional<nlohmann::json> parseHelperStatus(const std::optional<std::string>& body) {
  if (!body || body->empty()) return std::nullopt;
  // Parsing without exceptions turns malformed input into a discarded value, rejected on the next
  // line instead of thrown.
  auto j = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto app = j.find("app");
  // A record such as {"app":"other"} or {"app":1} is another service.
  if (app == j.end() || !app->is_string() || app->get<std::string>() != "veldway") return std::nullopt;
  return j;
}

bool boolField(const nlohmann::json& record, const char* key, bool fallback) {
  auto it = record.find(key);
  // A key holding another type, such as "true" as a string, gives the fallback too.
  return it != record.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string stringField(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int32_t pidField(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return 0;
  // Out-of-range values read as absent rather than wrapping into some other
  // process's id.
  if (it->is_number_unsigned()) {
    // 4242 comes back as 4242; 3000000000 exceeds 2147483647 and reads as 0.
    auto v = it->get<uint64_t>();
    return v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(v) : 0;
  }
  if (it->is_number_integer()) {
    // Negative integers arrive here: -5 stays -5, while -3000000000 reads as 0.
    auto v = it->get<int64_t>();
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()
               ? static_cast<int32_t>(v)
               : 0;
  }
  // Floats such as 12.0, strings, null and containers all read as 0.
  return 0;
}

}  // namespace vw
