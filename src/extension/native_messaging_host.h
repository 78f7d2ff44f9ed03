#pragma once

#include <any>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/extension/extension_context.h"
#include "core/extension/operating_system_version.h"
#include "extension/byte_stream.h"
#include "platform/log.h"

namespace vw {

struct NativeHostOptions {
  // The system version the host reports to the handler; it decides the key
  // under which an envelope's profile is delivered.
  OperatingSystemVersion platformVersion{14, 0, 0};
  // Off: each message is the extension's message itself, as Chromium and
  // Firefox send it. On: each message is an envelope
  // {"message": any, "profile": "UUID"}, both optional, for a caller that
  // knows the sending profile.
  bool envelope = false;
};

// The app extension runtime over native messaging: each framed message on the
// input becomes one request to `handler`, and the request's answer goes back
// framed on the output.
//
// Guarantees: every message that arrives whole is answered exactly once — by
// the handler, or with {"error": reason} when it is refused (not UTF-8, not
// JSON, nested too deeply) or its reply would exceed the size limit. A stream
// that cannot be trusted any more (length prefix cut short, a length beyond
// the limit, input ending inside a message) is refused and ends the session.
// Every refusal is told to `diagnostics` in one line.
class NativeMessagingHost {
 public:
  NativeMessagingHost(NSExtensionRequestHandling& handler, Log& diagnostics, NativeHostOptions options)
      : handler_(handler), diagnostics_(diagnostics), options_(options) {}

  // Serves until the input ends. Returns the process exit status: 0 when the
  // input ended between messages, 1 when the stream was refused or the
  // replies could not be written.
  int serve(ByteSource& input, ByteSink& output);

 private:
  std::vector<std::any> inputItemsFor(nlohmann::json message);
  bool send(ByteSink& output, const nlohmann::json& reply);
  bool refuse(ByteSink& output, const std::string& reason);

  NSExtensionRequestHandling& handler_;
  Log& diagnostics_;
  NativeHostOptions options_;
};

}  // namespace vw
