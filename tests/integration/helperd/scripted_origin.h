#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vw::helperd::test {

// An origin on originAddress() that says exactly what a test scripts, bytes
// a well-behaved server would never send included: each connection it
// accepts is handed to the script, on a thread of its own, which reads
// requests and writes what it likes; the connection closes when the script
// returns. Runs until destroyed.
class ScriptedOrigin {
 public:
  class Connection {
   public:
    explicit Connection(int fd, ScriptedOrigin& origin) : fd_(fd), origin_(origin) {}
    // The next request, header and body (framed by Content-Length or
    // chunked), as it arrived; empty when none came within a few seconds.
    std::string readRequest();
    void send(const std::string& bytes);
    // Which connection of the origin this is, from 0.
    int index = 0;

   private:
    int fd_;
    ScriptedOrigin& origin_;
    std::string pending_;
  };
  using Script = std::function<void(Connection&)>;

  explicit ScriptedOrigin(Script script);
  ~ScriptedOrigin();
  std::string authority() const;
  // Every request read so far, in order.
  std::vector<std::string> requests() const;
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vw::helperd::test
