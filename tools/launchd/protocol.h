#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vw::launchd {

// Exit statuses as launchctl reports them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNotPermitted = 1;     // EPERM: a domain that is not the caller's
inline constexpr int kExitIoError = 5;          // EIO: bootstrap failed or the job is already loaded
inline constexpr int kExitUsage = 64;           // EX_USAGE
inline constexpr int kExitNoSuchService = 113;  // "Could not find service"

// One exchange with the daemon: the client writes one JSON object and a line
// feed, the daemon answers with one JSON object and closes the connection.
//
// Requests: {"op": "bootstrap", "plist": PATH, "bundle": PATH?}
//           {"op": "bootout", "label": LABEL} or {"op": "bootout", "plist": PATH},
//             either with "wait": false to be answered as soon as the job is
//             stopping (its label is then free for a new bootstrap)
//           {"op": "print", "label": LABEL, "domain": "gui/UID"}
//           {"op": "list", "domain": "gui/UID"}
//           {"op": "shutdown"}
// bootout (unless "wait" is false) and shutdown are answered once the jobs
// they stop are gone.
struct Reply {
  int rc = kExitOk;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

inline nlohmann::json toJson(const Reply& reply) {
  return {{"rc", reply.rc}, {"out", reply.out}, {"err", reply.err}};
}

inline Reply replyFromJson(const nlohmann::json& json) {
  Reply reply;
  reply.rc = json.value("rc", kExitIoError);
  reply.out = json.value("out", std::string());
  reply.err = json.value("err", std::string());
  return reply;
}

// Longest request line the daemon accepts.
inline constexpr size_t kMaxRequestBytes = 64 * 1024;

}  // namespace vw::launchd
