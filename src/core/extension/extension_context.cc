/*
 * Holds one extension request's input items and hands the first answer on, first to the runtime's
 * callback and then to the caller's handler.
 */
#include "core/extension/extension_context.h"

#include <utility>

namespace vw {

NSExtensionContext::NSExtensionContext(std::vector<std::any> inputItems, Completion onComplete)
    : inputItems_(std::move(inputItems)), onComplete_(std::move(onComplete)) {}

void NSExtensionContext::completeRequest(std::vector<NSExtensionItem> returningItems,
                                         std::function<void(bool expired)> completionHandler) {
  // The flag is set before either callback runs, so a completion made from inside them is ignored.
  if (completed_) return;
  completed_ = true;
  returnedItems_ = std::move(returningItems);
  if (onComplete_) onComplete_(returnedItems_);
  if (completionHandler) completionHandler(false);
}

}  // namespace vw
