#pragma once

#include <atomic>
#include <cstddef>

namespace vw::helperd {

// Counts the live objects of one kind (tunnels, proxy sessions) across
// threads. After a burst of them has mostly ended -- at most a quarter of
// the peak since the last trim is left, and the peak was at least `burst`
// -- the freed heap goes back to the system: glibc keeps every thread's
// freed heap for reuse, and the helper's memory would otherwise stay at its
// peak instead of following its load.
class HeapTrim {
 public:
  constexpr explicit HeapTrim(std::size_t burst) : burst_(burst) {}

  void opened();
  void closed();
  std::size_t live() const { return live_.load(); }

 private:
  const std::size_t burst_;
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> peakSinceTrim_{0};
};

}  // namespace vw::helperd
