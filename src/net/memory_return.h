// Giving freed memory back to the system. Start-up tells the allocator to
// keep what is freed for the next large page; after thousands of streams or
// connections end at once (a cut, a crowd gone), what it keeps is far more
// than the server will want again soon, and the server would stay at its
// peak size.
#pragma once

#include <cstddef>

namespace gabbleton {

// When a trim is worth its cost. What is watched is the memory the process
// holds that the allocator has not handed out: it grows when freed pages
// stay resident, and a trim takes it back down to the allocator's
// fragments. A trim is due once it has grown by a good deal since its
// lowest point after the last trim; a tick with nothing freed costs a look.
class FreedMemoryWatch {
 public:
  // Growth that calls for a trim.
  static constexpr std::size_t Much = 4 << 20;
  // Given the resident memory not in use now: whether to trim.
  bool ShouldTrim(std::size_t keptFree);
  // The figure once trimmed, the new low point.
  void Trimmed(std::size_t keptFree);

 private:
  std::size_t lowest_ = 0;
  bool seen_ = false;
};

// The tick's step: hands the allocator's free pages back to the system when
// much was freed and kept since the last time. The allocator is the
// process's, so the watch is too.
void GiveBackFreedMemory();

}  // namespace gabbleton
