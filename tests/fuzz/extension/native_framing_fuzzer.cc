// libFuzzer target for the native-messaging framing: any byte stream on the
// host's input must end in well-formed replies (each a complete frame within
// the size limit carrying a JSON object), never a crash or a hang.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/extension/safari_web_extension_handler.h"
#include "extension/byte_stream.h"
#include "extension/native_messaging.h"
#include "extension/native_messaging_host.h"
#include "platform/log.h"

namespace {

class NullLog : public vw::Log {
 public:
  void line(std::string_view) override {}
};

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "native framing fuzzer: %s\n", what);
    std::abort();
  }
}

// Checks the replies and returns their count.
std::size_t checkReplies(const std::string& output) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < output.size()) {
    check(output.size() - pos >= 4, "a reply's length prefix is cut short");
    std::uint32_t length = 0;
    std::memcpy(&length, output.data() + pos, 4);
    pos += 4;
    check(length <= vw::native_messaging::kMaxMessageBytes, "a reply exceeds the limit");
    check(output.size() - pos >= length, "a reply is cut short");
    auto reply = nlohmann::json::parse(output.substr(pos, length), nullptr, false);
    check(reply.is_object() && reply.size() == 1 && (reply.contains("echo") || reply.contains("error")),
          "a reply is not {\"echo\": ...} or {\"error\": ...}");
    pos += length;
    ++count;
  }
  return count;
}

void serve(std::string_view input, vw::NativeHostOptions options, std::size_t chunk) {
  NullLog log;
  vw::SafariWebExtensionHandler handler(log, options.platformVersion);
  vw::NativeMessagingHost host(handler, log, options);
  vw::BufferSource source(input, chunk);
  vw::StringSink sink;
  int status = host.serve(source, sink);
  check(status == 0 || status == 1, "unexpected exit status");
  // Every whole frame gets at most one reply; each reply needs at least a
  // 4-byte length on the input.
  check(checkReplies(sink.data()) <= input.size() / 4, "more replies than messages");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Both runtimes, the browser's plain messages and the envelopes; odd chunk
  // sizes make the reader reassemble frames from partial reads.
  serve(input, {vw::OperatingSystemVersion{14, 0, 0}, false}, 4096);
  serve(input, {vw::OperatingSystemVersion{13, 6, 0}, true}, 3);
  return 0;
}
