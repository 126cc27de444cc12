#include "net/memory_return.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

namespace gabbleton {

bool FreedMemoryWatch::ShouldTrim(std::size_t keptFree) {
  if (!seen_) {
    seen_ = true;
    lowest_ = keptFree;
    return false;
  }
  lowest_ = std::min(lowest_, keptFree);
  return keptFree - lowest_ >= Much;
}

void FreedMemoryWatch::Trimmed(std::size_t keptFree) { lowest_ = keptFree; }

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)

namespace {

// The process's resident memory that is not in a file's pages (the
// program, its libraries) less what the allocator has handed out. Free
// chunks alone would not do: freed memory taken and freed again between two
// looks is resident again with no more of it free.
std::size_t KeptFreeBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  std::int64_t shared = 0;
  if (!(statm >> size >> resident >> shared)) return 0;
  const std::int64_t anonymous = (resident - shared) * sysconf(_SC_PAGESIZE);
  const struct mallinfo2 heap = mallinfo2();
  const auto inUse = static_cast<std::int64_t>(heap.uordblks + heap.hblkhd);
  return anonymous > inUse ? static_cast<std::size_t>(anonymous - inUse) : 0;
}

}  // namespace

void GiveBackFreedMemory() {
  static FreedMemoryWatch watch;
  if (!watch.ShouldTrim(KeptFreeBytes())) return;
  // Unlike a free, this also gives back whole free pages in the middle of
  // the heap, where a cut's buffers were, not only its top.
  malloc_trim(0);
  watch.Trimmed(KeptFreeBytes());
}

#else

void GiveBackFreedMemory() {}

#endif

}  // namespace gabbleton
