/*
 * Keeps a live count and the peak since the last trim in atomics. With burst 100 and a peak of
 * 400, the close that leaves 100 live trims the heap and resets the peak to 100.
 */
#include "helperd/base/heap_trim.h"

#include <malloc.h>

namespace vw::helperd {

void HeapTrim::opened() {
  const std::size_t live = ++live_;
  if (live > peakSinceTrim_.load()) peakSinceTrim_ = live;
}

void HeapTrim::closed() {
  const std::size_t live = --live_;
  const std::size_t peak = peakSinceTrim_.load();
  if (peak >= burst_ && live <= peak / 4) {
    peakSinceTrim_ = live;
    ::malloc_trim(0);
  }
}

}  // namespace vw::helperd
