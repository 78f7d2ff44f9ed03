#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "extension/byte_stream.h"

// The framing browsers use to talk to a native-messaging host on Linux: each
// message is a 32-bit length in the machine's byte order followed by that many
// bytes of UTF-8 JSON; replies are framed the same way.
namespace vw::native_messaging {

// The common browser limit for one message, in either direction.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
// Deeper documents are refused before parsing: printing and copying a JSON
// value recurse once per level.
inline constexpr int kMaxNestingDepth = 512;

struct Frame {
  enum class Status {
    Message,          // `body` holds the message's bytes
    EndOfInput,       // the input ended between two messages
    TruncatedLength,  // the input ended inside the length prefix
    TooLarge,         // the length is beyond kMaxMessageBytes; the body is not read
    TruncatedBody,    // the input ended inside the body
  };
  Status status = Status::EndOfInput;
  std::string body;
  std::size_t declaredLength = 0;  // TooLarge, TruncatedBody
  std::size_t receivedBytes = 0;   // TruncatedLength, TruncatedBody
};

// Reads one frame at a time. After any status other than Message the stream
// cannot be trusted any more and the caller stops reading.
class FrameReader {
 public:
  explicit FrameReader(ByteSource& input) : input_(input) {}
  Frame next();

 private:
  // Reads until `size` bytes arrived or the input ended; the count read.
  std::size_t readFully(char* buffer, std::size_t size);

  ByteSource& input_;
};

// A frame's body as JSON, or why it is refused.
struct Decoded {
  std::optional<nlohmann::json> value;
  std::string error;  // set when `value` is not
};
Decoded decodeMessage(std::string_view body);

// The offset of the first byte that breaks UTF-8 (overlong forms, surrogates
// and code points beyond U+10FFFF included), or nothing when all is valid.
std::optional<std::size_t> firstInvalidUtf8(std::string_view text);

// The frame carrying `value`, or nothing when its JSON text would exceed
// kMaxMessageBytes.
std::optional<std::string> encodeFrame(const nlohmann::json& value);

}  // namespace vw::native_messaging
