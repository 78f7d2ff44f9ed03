#pragma once

#include <stdexcept>
#include <string>

namespace vw {

// The relocation's own failures, with the texts the user sees.
class RelocateError : public std::exception {
 public:
  enum class Kind { stillQuarantined, untrusted, noOriginal };

  static RelocateError stillQuarantined(std::string path) {
    return {Kind::stillQuarantined, std::move(path)};
  }
  static RelocateError untrusted(std::string path) { return {Kind::untrusted, std::move(path)}; }
  static RelocateError noOriginal() { return {Kind::noOriginal, {}}; }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  // The text shown in the alert.
  std::string localizedDescription() const;
  // The case and its path, for the log line.
  std::string debugDescription() const;
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  RelocateError(Kind kind, std::string path);
  Kind kind_;
  std::string path_;
  std::string description_;
};

// Any other failure on the way (a file operation, a tool that cannot start),
// carrying the platform's own description.
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vw
