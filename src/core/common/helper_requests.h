#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace vw {

// The twenty control ports a helper may listen on, ascending.
std::vector<int> helperPortList();

// Time-outs of helper requests: the supervision is quick to give up on a port,
// the wizard is more patient.
inline const Duration kSupervisionTimeout = seconds(0.6);
inline const Duration kWizardTimeout = seconds(2.5);

// "http://127.0.0.1:" + port + path
std::string helperUrl(int port, const std::string& path);
// Requests to the helper: only ever to a port this user's own process
// listens on, so another account holding a control port counts as no helper.
HttpRequest helperGet(int port, const std::string& path, Duration timeout);
// A POST whose body is the JSON object `body`, with "Content-Type"
// "application/json".
HttpRequest helperPost(int port, const std::string& path, const nlohmann::json& body, Duration timeout);

// The reply body as the helper's status record: a JSON object whose "app" is
// the string "veldway". Anything else (no body, not JSON, not an object,
// another service) is not the helper.
std::optional<nlohmann::json> parseHelperStatus(const std::optional<std::string>& body);

// Typed reads of record fields: the value when it has the expected JSON type,
// else the default.
bool boolField(const nlohmann::json& record, const char* key, bool fallback);
std::string stringField(const nlohmann::json& record, const char* key);
// A JSON integer within signed 32 bits, else 0.
int32_t pidField(const nlohmann::json& record, const char* key);

}  // namespace vw
