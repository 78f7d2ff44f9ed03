// libFuzzer target for the application's reading of helper replies: any body
// on a control port is either the helper's status record or a miss, never a
// crash; a record's fields follow their type rules (a pid only when it is an
// integer within signed 32 bits, else 0); "/providers" counts as connected
// only for a list of objects of which one says so.
//
// Each input is used whole as a GET "/status" body and as a GET "/providers"
// body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/common/helper_requests.h"
#include "core/wizard/wizard_state.h"

namespace {

using nlohmann::json;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "status record fuzzer: %s\n", what);
    std::abort();
  }
}

// What the pid rule gives for `record`'s "pid", worked out from the value's
// own range rather than by narrowing it.
int32_t expectedPid(const json& record) {
  auto it = record.find("pid");
  if (it == record.end()) return 0;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    return v <= 0x7fffffffu ? static_cast<int32_t>(v) : 0;
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v >= -2147483648LL && v <= 2147483647LL ? static_cast<int32_t>(v) : 0;
  }
  return 0;
}

void checkStatus(const std::optional<std::string>& body) {
  const auto record = vw::parseHelperStatus(body);
  if (!record) return;
  check(body && !body->empty(), "a record from no body");
  check(record->is_object(), "a record that is not an object");
  const auto app = record->find("app");
  check(app != record->end() && app->is_string() && app->get<std::string>() == "veldway",
        "a record whose \"app\" is not \"veldway\"");

  const int32_t pid = vw::pidField(*record, "pid");
  check(pid == expectedPid(*record), "the pid rule was not followed");
  const auto pidIt = record->find("pid");
  if (pidIt == record->end() || !pidIt->is_number_integer()) check(pid == 0, "a pid from a non-integer");

  const auto version = record->find("helperVersion");
  if (version == record->end() || !version->is_string()) {
    check(vw::stringField(*record, "helperVersion").empty(), "a version from a non-string");
  }
  const auto agent = record->find("launchAgent");
  if (agent == record->end() || !agent->is_boolean()) {
    check(!vw::boolField(*record, "launchAgent", false), "an agent flag from a non-Boolean");
  }

  const vw::HelperSignals signals = vw::signalsFromStatus(*record);
  if (vw::boolField(*record, "needsAttention", false)) {
    check(signals.engineNeedsRestart && !signals.siteRouted, "a helper needing attention reads as fine");
  }
  if (signals.siteRouted) {
    check(vw::boolField(*record, "active", false) && vw::boolField(*record, "isOurs", false),
          "routed without being active and ours");
  }
}

void checkProviders(const std::optional<std::string>& body) {
  if (!vw::anyProviderConnected(body)) return;
  const json j = json::parse(*body, nullptr, false);
  check(j.is_object(), "connected without an object");
  const auto providers = j.find("providers");
  check(providers != j.end() && providers->is_array() && !providers->empty(), "connected without a list");
  bool any = false;
  for (const auto& p : *providers) {
    check(p.is_object(), "a list with a non-object counted");
    const auto c = p.find("connected");
    if (c != p.end() && c->is_boolean() && c->get<bool>()) any = true;
  }
  check(any, "connected without a provider saying so");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> body(std::in_place, reinterpret_cast<const char*>(data), size);
  checkStatus(body);
  checkProviders(body);
  return 0;
}
