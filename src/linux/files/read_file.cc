/*
 * Reads a file to its end with plain open and read calls, returning its bytes, or absent together
 * with the errno.
 */
#include "linux/files/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vw {

std::optional<std::string> readWholeFile(const std::string& path, int* errorNumber) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errorNumber) *errorNumber = errno;
    return std::nullopt;
  }
  std::string data;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      if (errorNumber) *errorNumber = errno;
      ::close(fd);
      return std::nullopt;
    }
    // Zero bytes is end of file; an empty file yields a present, empty string.
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace vw
