#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vw {

// Where native messages come from: standard input in the host, a buffer in
// tests and the fuzzer.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes; 0 means the input has ended.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

// Where replies go: standard output in the host.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `bytes`; false when the reader has gone away.
  virtual bool write(std::string_view bytes) = 0;
};

// A source over a buffer, handing out at most `chunk` bytes per read, so
// tests see the partial reads a pipe produces.
class BufferSource : public ByteSource {
 public:
  explicit BufferSource(std::string_view data, std::size_t chunk = 64 * 1024) : data_(data), chunk_(chunk) {}
  std::size_t read(char* buffer, std::size_t size) override;

 private:
  std::string_view data_;
  std::size_t chunk_;
};

class StringSink : public ByteSink {
 public:
  bool write(std::string_view bytes) override {
    data_.append(bytes);
    return true;
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// File descriptors, as the browser connects them (fd 0 and fd 1).
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  // A read error counts as the end of input.
  std::size_t read(char* buffer, std::size_t size) override;

 private:
  int fd_;
};

class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace vw
