#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vw {

// One login item registration as the per-user registry keeps it.
struct LoginItemRecord {
  enum class State { Enabled, RequiresApproval };

  std::string plistName;   // "dev.quillfern.veldwayd.plist"
  std::string label;       // the job's Label
  std::string bundlePath;  // the application that registered it
  std::string plistPath;   // the property list inside that bundle
  State state = State::Enabled;
};

// The login items of one user, kept as small files under
// $HOME/.veldway-platform/loginitems/ so that a test isolates itself by
// setting HOME, and so that the registrations outlive the application:
//
//   items/NAME.json    one registration
//   approved/NAME      the user has approved NAME once; later registrations
//                      of it are enabled straight away
//   disabled/NAME      the user turned NAME off; it waits for approval,
//                      however often it is registered again
//   require-approval   present: new registrations wait for approval
//   opened.log         one line each time Login Items was opened
//
// Records are replaced atomically (temporary file and rename), so readers
// never see half a record. Writers that must not interleave take lock().
class LoginItemRegistry {
 public:
  explicit LoginItemRegistry(std::string home);

  const std::string& dir() const { return dir_; }
  std::string openedLogPath() const { return dir_ + "/opened.log"; }

  std::optional<LoginItemRecord> find(const std::string& plistName) const;
  std::vector<LoginItemRecord> all() const;
  bool store(const LoginItemRecord& record);
  void remove(const std::string& plistName);

  bool approvalRequired() const;
  bool setApprovalRequired(bool required);
  bool isApproved(const std::string& plistName) const;
  bool markApproved(const std::string& plistName);
  bool isDisabled(const std::string& plistName) const;
  // Turned off: the approval is withdrawn and NAME marked disabled; turned
  // on: the mark goes (approving is markApproved's).
  bool setDisabled(const std::string& plistName, bool disabled);

  // Appends one line to opened.log.
  bool noteLoginItemsOpened(const std::string& line);

  // An exclusive lock over the registry, across threads and processes,
  // released when the returned guard is destroyed.
  class Lock {
   public:
    explicit Lock(int fd) : fd_(fd) {}
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    int fd_;
  };
  Lock lock() const;

  // Whether `name` can be a file name of its own (no separators, not "." or "..").
  static bool isPlainName(const std::string& name);

 private:
  std::string dir_;
};

}  // namespace vw
