/*
 * Implements the buffer and file-descriptor ends of the byte source and sink interfaces used for
 * native messages.
 */
#include "extension/byte_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vw {

std::size_t BufferSource::read(char* buffer, std::size_t size) {
  // Once the buffer is exhausted n is 0, which callers read as end of input.
  std::size_t n = std::min({size, chunk_, data_.size()});
  if (n > 0) std::memcpy(buffer, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

std::size_t FdSource::read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Only EINTR is retried.
    if (errno != EINTR) return 0;
  }
}

bool FdSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // Loops because write may accept fewer bytes than asked.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vw
