#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vw {

// One application instance per user (per home folder, as everything else
// here). The first instance holds an exclusive lock on FOLDER/app.lock for
// its whole life and listens on the socket FOLDER/app.sock; a later launch
// finds the lock taken, asks the running instance over that socket to show
// its window (or to check for updates, when that is what it was started
// for), and ends without running anything else. The lock goes with the
// process (the kernel drops it at exit, also after a crash), so a stale file
// never keeps the application from starting. Both descriptors are
// close-on-exec: helpers and relaunch shells the application starts do not
// inherit them.
//
// No session bus is needed: the application must behave the same in a plain
// X session, under Xvfb and in isolated test namespaces, where one may be
// missing.
class SingleInstance {
 public:
  enum class Role { Primary, Secondary, Unavailable };
  // What a later launch asks of the running instance.
  enum class Request { Show, CheckForUpdates };

  // Takes the lock in `folder` (made when missing). Unavailable when the lock
  // cannot be taken nor found held (no writable folder): the caller runs
  // without the check rather than not at all; error() says why.
  explicit SingleInstance(const std::string& folder);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  const std::string& error() const { return error_; }

  // Primary: starts listening on the GLib main context; `handle` runs on
  // the main thread for each request. False (see error()) when the socket
  // cannot be made; the lock is kept either way.
  bool listen(std::function<void(Request)> handle);
  // The same for a caller that only shows its window.
  bool listen(std::function<void()> show) {
    return listen([show = std::move(show)](Request) { show(); });
  }

  // Secondary: asks the primary to do `request` and waits for its answer
  // for at most `limit` (the primary may still be starting). Nothing on
  // success, else what went wrong. When the primary turns out to have ended
  // (it was quitting as this launch began), this instance takes the lock
  // and becomes the primary: role() then says so, and the caller starts
  // as the first instance instead of ending with nothing shown.
  std::optional<std::string> askPrimary(Request request, std::chrono::milliseconds limit);
  std::optional<std::string> askPrimaryToShow(std::chrono::milliseconds limit) {
    return askPrimary(Request::Show, limit);
  }

  static constexpr const char* kLockName = "app.lock";
  static constexpr const char* kSocketName = "app.sock";

 private:
  static gboolean onConnection(gint fd, GIOCondition condition, gpointer data);
  // Takes the lock once its holder has let go, waiting at most `limit`.
  bool takeOverWithin(std::chrono::milliseconds limit);

  // How long a primary that closed without answering may take to end.
  static constexpr std::chrono::milliseconds kQuitGrace{3000};

  std::string folder_;
  Role role_ = Role::Unavailable;
  std::string error_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  unsigned watch_ = 0;
  std::function<void(Request)> handle_;
};

}  // namespace vw
