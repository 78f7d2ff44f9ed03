/*
 * Runs one native-messaging session. serve reads frames and stops on any broken stream; it decodes
 * each whole message, wraps it in an NSExtensionContext for the handler and writes back the
 * handler's answer or an error object. inputItemsFor shapes the message into input items as the
 * options say, and replyFrom takes the answer back out. send and refuse hold the size fallback and
 * the logging. Each message is answered before the next frame is read.
 */
#include "extension/native_messaging_host.h"

#include <string>
#include <utility>

#include "core/extension/safari_web_extension_handler.h"
#include "extension/native_messaging.h"

namespace vw {
namespace {

using native_messaging::Frame;
using native_messaging::kMaxMessageBytes;
using nlohmann::json;

// The message dictionary of the handler's answer, or null when it gave none.
json replyFrom(const std::vector<NSExtensionItem>& items) {
  // An answer with no items, or whose first item has no userInfo, becomes JSON null; items after
  // the first are not looked at.
  if (items.empty() || !items.front().userInfo) return nullptr;
  const auto& userInfo = *items.front().userInfo;
  auto it = userInfo.find(SFExtensionMessageKey);
  return it == userInfo.end() ? json(nullptr) : it->second;
}

}  // namespace

// Without an envelope the whole message becomes the item's message. With one, a non-object yields
// no items at all, and a missing "message" or "profile" key is simply left out of userInfo.
std::vector<std::any> NativeMessagingHost::inputItemsFor(json message) {
  NSExtensionItem item;
  item.userInfo.emplace();
  if (!options_.envelope) {
    (*item.userInfo)[SFExtensionMessageKey] = std::move(message);
    return {std::move(item)};
  }
  if (!message.is_object()) {
    diagnostics_.line(
        "Native message envelope is not a JSON object; handled as a request without input items");
    return {};
  }
  if (auto it = message.find("message"); it != message.end()) {
    (*item.userInfo)[SFExtensionMessageKey] = std::move(*it);
  }
  // Systems at or above kProfileKeyVersion get SFExtensionProfileKey and older ones the plain
  // "profile" key: with platform version 13.5 the profile lands under "profile".
  if (auto it = message.find("profile"); it != message.end()) {
    // Delivered where the running system delivers it.
    bool newer =
        isOperatingSystemAtLeast(options_.platformVersion, SafariWebExtensionHandler::kProfileKeyVersion);
    (*item.userInfo)[newer ? SFExtensionProfileKey : "profile"] = std::move(*it);
  }
  return {std::move(item)};
}

bool NativeMessagingHost::send(ByteSink& output, const json& reply) {
  auto frame = native_messaging::encodeFrame(reply);
  if (!frame) {
    // The text is serialized a second time only to give its size in the log line. The fallback
    // error object is far below the limit, so its frame is present.
    std::size_t size = reply.dump(-1, ' ', false, json::error_handler_t::replace).size();
    diagnostics_.line("Native reply of " + std::to_string(size) + " bytes exceeds the limit of " +
                      std::to_string(kMaxMessageBytes) + " bytes; answered with an error instead");
    frame = native_messaging::encodeFrame(
        json{{"error", "reply exceeds " + std::to_string(kMaxMessageBytes) + " bytes"}});
  }
  // A false return tells serve to end the session with status 1.
  if (output.write(*frame)) return true;
  diagnostics_.line("Native reply could not be written; stopping");
  return false;
}

bool NativeMessagingHost::refuse(ByteSink& output, const std::string& reason) {
  diagnostics_.line("Native message refused: " + reason);
  return send(output, json{{"error", "message refused: " + reason}});
}

int NativeMessagingHost::serve(ByteSource& input, ByteSink& output) {
  native_messaging::FrameReader reader(input);
  for (;;) {
    Frame frame = reader.next();
    switch (frame.status) {
      case Frame::Status::EndOfInput:
        return 0;
      case Frame::Status::TruncatedLength:
        diagnostics_.line("Native messaging input ended inside a length prefix (" +
                          std::to_string(frame.receivedBytes) + " of 4 bytes); stopping");
        return 1;
      case Frame::Status::TruncatedBody:
        diagnostics_.line("Native messaging input ended inside a message (" +
                          std::to_string(frame.receivedBytes) + " of " +
                          std::to_string(frame.declaredLength) + " bytes); stopping");
        return 1;
      case Frame::Status::TooLarge:
        // The body is not read: after a length this far off, nothing that
        // follows can be trusted to be a message boundary.
        refuse(output, "length " + std::to_string(frame.declaredLength) + " exceeds the limit of " +
                           std::to_string(kMaxMessageBytes) + " bytes; stopping");
        // Returns 1 whether or not the refusal reached the output, since nothing after a bad
        // length can be read anyway.
        return 1;
      case Frame::Status::Message:
        break;
    }

    auto decoded = native_messaging::decodeMessage(frame.body);
    // Frees the body, up to 1 MiB, before the handler runs; the decoded value holds its own data.
    frame.body = {};
    if (!decoded.value) {
      // A bad message is answered and the session goes on; only a failed write ends it here.
      if (!refuse(output, decoded.error)) return 1;
      continue;
    }

    json reply;
    bool answered = false;
    // answered is read right after beginRequest returns, so only a completion made during that
    // call counts; otherwise the reply is {"error": "no reply"}.
    NSExtensionContext context(inputItemsFor(std::move(*decoded.value)),
                               [&](const std::vector<NSExtensionItem>& items) {
                                 reply = replyFrom(items);
                                 answered = true;
                               });
    handler_.beginRequest(context);
    if (!answered) {
      diagnostics_.line("Native message request was not completed by the handler");
      reply = json{{"error", "no reply"}};
    }
    if (!send(output, reply)) return 1;
  }
}

}  // namespace vw
