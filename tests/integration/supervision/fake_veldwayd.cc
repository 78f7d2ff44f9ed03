// Stands in for the helper in the supervision tests: copied into test
// bundles as Contents/Resources/bin/veldwayd, it writes one line to each of
// its output streams and then waits to be stopped.
#include <unistd.h>

#include <cstdio>

int main() {
  std::printf("fake veldwayd %d: stdout\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  std::fprintf(stderr, "fake veldwayd %d: stderr\n", static_cast<int>(::getpid()));
  std::fflush(stderr);
  for (;;) ::pause();
}
