/*
 * Reads and writes the length-prefixed JSON frames of native messaging. FrameReader takes a 4-byte
 * native-order length and then the body from a ByteSource, and reports where the input ended.
 * decodeMessage checks a body's UTF-8 and nesting depth before nlohmann::json parses it, and
 * encodeFrame serializes a reply behind its length. Reading and decoding are separate steps, so a
 * caller can tell a broken stream from a bad message.
 */
#include "extension/native_messaging.h"

#include <cstdint>
#include <cstring>

#include "core/common/json_depth.h"

namespace vw::native_messaging {

// One read may return fewer bytes than asked, hence the loop. A zero read counts as end of input,
// so the total is short only when the input ended.
std::size_t FrameReader::readFully(char* buffer, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    std::size_t n = input_.read(buffer + total, size - total);
    if (n == 0) break;
    total += n;
  }
  return total;
}

Frame FrameReader::next() {
  Frame frame;
  char prefix[sizeof(std::uint32_t)];
  std::size_t got = readFully(prefix, sizeof prefix);
  // Zero bytes means the input ended cleanly between frames. One to three bytes means it ended
  // inside the prefix: for example, 2 bytes gives TruncatedLength with receivedBytes 2.
  if (got == 0) {
    frame.status = Frame::Status::EndOfInput;
    return frame;
  }
  if (got < sizeof prefix) {
    frame.status = Frame::Status::TruncatedLength;
    frame.receivedBytes = got;
    return frame;
  }
  std::uint32_t length = 0;
  std::memcpy(&length, prefix, sizeof length);  // native byte order
  frame.declaredLength = length;
  // Checked before the resize, so a length such as 0xFFFFFFFF never allocates 4 GiB; a length of
  // exactly kMaxMessageBytes is still read.
  if (length > kMaxMessageBytes) {
    frame.status = Frame::Status::TooLarge;
    return frame;
  }
  frame.body.resize(length);
  frame.receivedBytes = readFully(frame.body.data(), length);
  if (frame.receivedBytes < length) {
    frame.status = Frame::Status::TruncatedBody;
    frame.body.clear();
    return frame;
  }
  frame.status = Frame::Status::Message;
  return frame;
}

std::optional<std::size_t> firstInvalidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they only start overlong two-byte forms. Stray
    // continuation bytes 0x80–0xBF and leads 0xF5–0xFF fall to the final else.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte: "\xE2\x82" alone
    // returns 0.
    if (i + length > text.size()) return i;
    // The second byte's range depends on the lead: E0 80 80 fails here because 0x80 is below 0xA0.
    if (bytes[i + 1] < low || bytes[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return i;
    }
    i += length;
  }
  return std::nullopt;
}

Decoded decodeMessage(std::string_view body) {
  if (auto offset = firstInvalidUtf8(body)) {
    return {std::nullopt, "not valid UTF-8 (byte " + std::to_string(*offset) + ")"};
  }
  // The depth is checked on the raw text, so the parser never builds a value nested past the
  // limit.
  if (!jsonDepthWithin(body, kMaxNestingDepth)) {
    return {std::nullopt, "nested deeper than " + std::to_string(kMaxNestingDepth) + " levels"};
  }
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return {std::nullopt, "not valid JSON"};
  return {std::move(value), {}};
}

std::optional<std::string> encodeFrame(const nlohmann::json& value) {
  // The replace handler substitutes invalid UTF-8 inside strings instead of throwing, so only the
  // size can fail. The limit counts the JSON text without its 4-byte prefix.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kMaxMessageBytes) return std::nullopt;
  auto length = static_cast<std::uint32_t>(text.size());
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  frame += text;
  return frame;
}

}  // namespace vw::native_messaging
