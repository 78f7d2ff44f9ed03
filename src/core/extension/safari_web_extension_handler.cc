#include "core/extension/safari_web_extension_handler.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/extension/uuid.h"

namespace vw {
namespace {

constexpr std::string_view kReceivedMessageFormat =
    "Received message from browser.runtime.sendNativeMessage: %@ (profile: %@)";

// Fills each "%@" of `format` with the next argument, in order. The arguments
// are inserted as they are, never read as formats themselves.
std::string formatObjects(std::string_view format, std::initializer_list<std::string_view> arguments) {
  std::string out;
  auto next = arguments.begin();
  std::size_t pos = 0;
  while (pos < format.size()) {
    std::size_t mark = format.find("%@", pos);
    if (mark == std::string_view::npos || next == arguments.end()) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, mark - pos));
    out.append(*next++);
    pos = mark + 2;
  }
  return out;
}

// A message's textual description: the start of its JSON text, which keeps
// the log line on one line whatever the message holds, and the text's size;
// "nil" when there is no message. Messages carry the user's sites, so the
// log keeps no more of them than it takes to recognise one.
std::string describe(const std::optional<PropertyList>& message) {
  if (!message) return "nil";
  std::string text = message->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string size = " (" + std::to_string(text.size()) + " bytes)";
  if (text.size() <= SafariWebExtensionHandler::kLoggedMessageBytes) return text + size;
  // The text is valid UTF-8; cut before a continuation byte's lead so no
  // character is split.
  std::size_t cut = SafariWebExtensionHandler::kLoggedMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\u2026" + size;
}

}  // namespace

void SafariWebExtensionHandler::beginRequest(NSExtensionContext& context) {
  const NSExtensionItem* request = nullptr;
  if (!context.inputItems().empty()) request = std::any_cast<NSExtensionItem>(&context.inputItems().front());

  auto lookup = [&](const std::string& key) -> const PropertyList* {
    if (request == nullptr || !request->userInfo) return nullptr;
    auto it = request->userInfo->find(key);
    return it == request->userInfo->end() ? nullptr : &it->second;
  };

  const std::string& profileKey =
      isOperatingSystemAtLeast(runningVersion_, kProfileKeyVersion) ? SFExtensionProfileKey : "profile";
  std::optional<Uuid> profile;
  if (const PropertyList* value = lookup(profileKey); value != nullptr && value->is_string()) {
    profile = Uuid::parse(value->get_ref<const std::string&>());
  }

  std::optional<PropertyList> message;
  if (const PropertyList* value = lookup(SFExtensionMessageKey)) message = *value;

  log_.line(formatObjects(kReceivedMessageFormat,
                          {describe(message), profile ? profile->uuidString() : std::string("none")}));

  PropertyList reply = PropertyList::object();
  reply["echo"] = message ? std::move(*message) : PropertyList(nullptr);
  NSExtensionItem response;
  response.userInfo = PropertyListDictionary{{SFExtensionMessageKey, std::move(reply)}};
  context.completeRequest({std::move(response)}, nullptr);
}

}  // namespace vw
