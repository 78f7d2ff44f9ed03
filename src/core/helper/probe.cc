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
  probeFrom(std::make_shared<const std::vector<int>>(ports), index, std::move(completion));
}

// One port of a probe. A reply without a body (a refused or silent port, by
// far the usual miss) moves on to the next port right on the HTTP client's
// thread; a body is judged on a background queue, and the probe's result is
// always delivered there. So a scan of closed ports costs one thread hop in
// all, not two per port.
void VeldwayHelper::probeFrom(std::shared_ptr<const std::vector<int>> ports, size_t index,
                              BoolCompletion completion) {
  platform_.http->sendCompletingOnClientThread(
      helperGet((*ports)[index], "/status", kSupervisionTimeout),
      [this, ports, index, completion = std::move(completion)](HttpResponse response) mutable {
        const bool last = index + 1 >= ports->size();
        if (!response.body || response.body->empty()) {
          if (!last) {
            probeFrom(std::move(ports), index + 1, std::move(completion));
          } else {
            platform_.executor->post(kProbeQueue,
                                     [completion = std::move(completion)] { completion(false); });
          }
          return;
        }
        platform_.executor->post(
            kProbeQueue, [this, ports = std::move(ports), index, last, completion = std::move(completion),
                          body = std::move(response.body)]() mutable {
              // Only the body decides; a 500 carrying a valid record is the helper.
              auto record = parseHelperStatus(body);
              if (!record) {
                if (!last) {
                  probeFrom(std::move(ports), index + 1, std::move(completion));
                } else {
                  completion(false);
                }
                return;
              }
              recordHelper(HelperRecord{stringField(*record, "helperVersion"),
                                        boolField(*record, "launchAgent", false), pidField(*record, "pid")});
              completion(true);
            });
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
