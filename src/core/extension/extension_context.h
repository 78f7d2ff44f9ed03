#pragma once

#include <any>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vw {

// A property-list value as it crosses the native-messaging channel. JSON has
// every property-list shape a web extension's message can take (dictionaries,
// arrays, strings, numbers, booleans) plus null.
using PropertyList = nlohmann::json;
using PropertyListDictionary = nlohmann::json::object_t;

// Keys of a native message's userInfo, as SafariServices names them.
inline const std::string SFExtensionMessageKey = "message";
inline const std::string SFExtensionProfileKey = "profileIdentifier";

// One item handed to or returned from an app extension; only its userInfo
// travels over our channel.
struct NSExtensionItem {
  std::optional<PropertyListDictionary> userInfo;
};

// The context of one request to an app extension. The runtime that creates it
// supplies the input items and learns the answer through `onComplete`.
//
// Guarantees: the request is completed at most once; a later completion is
// ignored, as the runtime has already answered.
class NSExtensionContext {
 public:
  using Completion = std::function<void(const std::vector<NSExtensionItem>& items)>;

  // `inputItems` holds values of any type, as on the platform; only
  // NSExtensionItem values are requests the handler can read.
  explicit NSExtensionContext(std::vector<std::any> inputItems, Completion onComplete = {});

  const std::vector<std::any>& inputItems() const { return inputItems_; }

  // completeRequestReturningItems:completionHandler:. `completionHandler`,
  // when given, is told whether the request had expired (never, here).
  void completeRequest(std::vector<NSExtensionItem> returningItems,
                       std::function<void(bool expired)> completionHandler = nullptr);

  bool completed() const { return completed_; }
  const std::vector<NSExtensionItem>& returnedItems() const { return returnedItems_; }

 private:
  std::vector<std::any> inputItems_;
  Completion onComplete_;
  bool completed_ = false;
  std::vector<NSExtensionItem> returnedItems_;
};

// NSExtensionRequestHandling: the principal class of an app extension.
class NSExtensionRequestHandling {
 public:
  virtual ~NSExtensionRequestHandling() = default;
  virtual void beginRequest(NSExtensionContext& context) = 0;
};

}  // namespace vw
