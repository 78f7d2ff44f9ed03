// Finding the helper on its control ports and waiting for it.
#include <memory>

#include "core/common/helper_requests.h"
#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"

namespace vw {

VeldwayHelper::VeldwayHelper(Platform& platform, VeldwayRelocate& relocate)
    : platform_(platform), relocate_(relocate) {}

const std::vector<int>& VeldwayHelper::controlPorts() {
  static const std::vector<int> ports = helperPortList();
  return ports;
}

VeldwayHelper::HelperRecord VeldwayHelper::lastHelper() const {
  std::lock_guard guard(lock_);
  return last_;
}

void VeldwayHelper::recordHelper(HelperRecord record) {
  std::lock_guard guard(lock_);
  last_ = std::move(record);
}

void VeldwayHelper::log(const std::string& text) const { platform_.log->line(text); }

void VeldwayHelper::probePorts(const std::vector<int>& ports, size_t index, BoolCompletion completion) {
  if (index >= ports.size()) {
    completion(false);
    return;
  }
  // The list is copied into the continuation: callers may pass a temporary.
  auto shared = std::make_shared<const std::vector<int>>(ports);
  platform_.http->send(
      helperGet(ports[index], "/status", kSupervisionTimeout),
      [this, shared, index, completion = std::move(completion)](HttpResponse response) mutable {
        // Only the body decides; a 500 carrying a valid record is the helper.
        auto record = parseHelperStatus(response.body);
        if (!record) {
          probePorts(*shared, index + 1, std::move(completion));
          return;
        }
        recordHelper(HelperRecord{stringField(*record, "helperVersion"),
                                  boolField(*record, "launchAgent", false), pidField(*record, "pid")});
        completion(true);
      });
}

void VeldwayHelper::waitForHelper(int attempts, double interval, BoolCompletion completion) {
  waitPass(attempts, interval, /*requireAgent=*/false, std::move(completion));
}

void VeldwayHelper::waitForAgent(int attempts, double interval, BoolCompletion completion) {
  waitPass(attempts, interval, /*requireAgent=*/true, std::move(completion));
}

void VeldwayHelper::waitPass(int attempts, double interval, bool requireAgent, BoolCompletion completion) {
  probePorts(
      controlPorts(), 0,
      [this, attempts, interval, requireAgent, completion = std::move(completion)](bool found) mutable {
        if (found && (!requireAgent || lastHelper().isAgent)) {
          completion(true);
          return;
        }
        platform_.executor->postAfter(
            Queue::UserInitiated, seconds(interval),
            [this, attempts, interval, requireAgent, completion = std::move(completion)]() mutable {
              const int remaining = attempts - 1;
              if (remaining < 1) {
                completion(false);
                return;
              }
              waitPass(remaining, interval, requireAgent, std::move(completion));
            });
      });
}

}  // namespace vw
