// When the tick gives freed memory back: only once the resident memory not in
// use has grown by a good deal since its lowest point after the last time,
// so a quiet tick costs a look.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "net/memory_return.h"

namespace gabbleton::testing {
namespace {

constexpr std::size_t MB = 1 << 20;

struct Look {
  std::size_t keptFree;  // resident, not in use
  bool trim;
  std::size_t afterTrim = 0;  // the figure once trimmed
};

struct Case {
  const char* name;
  std::vector<Look> looks;
};

TEST(FreedMemoryWatch, TrimsOnlyWhenMuchWasKeptSinceTheLowPoint) {
  const std::size_t much = FreedMemoryWatch::Much;
  const std::vector<Case> cases = {
      {"the first look only sets the mark", {{100 * MB, false}, {100 * MB, false}}},
      {"small frees never add up past the low point",
       {{10 * MB, false}, {10 * MB + much / 2, false}, {10 * MB, false}, {10 * MB + much - 1, false}}},
      {"a mass close", {{10 * MB, false}, {10 * MB + much, true, 10 * MB + much}, {10 * MB + much, false}}},
      {"memory taken again lowers the mark, and freeing it again counts",
       {{10 * MB, false},
        {700 * MB, true, 690 * MB},
        {690 * MB, false},
        {20 * MB, false},
        {20 * MB + much, true, 20 * MB},
        {20 * MB + much - 1, false}}},
      {"a trim that gave back only part sets the mark where it left off",
       {{1 * MB, false}, {50 * MB, true, 30 * MB}, {30 * MB + much - 1, false}, {30 * MB + much, true, 0}}},
  };
  for (const Case& c : cases) {
    FreedMemoryWatch watch;
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      const Look& look = c.looks[i];
      const bool trim = watch.ShouldTrim(look.keptFree);
      EXPECT_EQ(trim, look.trim) << c.name << ", look " << i;
      if (trim) watch.Trimmed(look.afterTrim);
    }
  }
}

}  // namespace
}  // namespace gabbleton::testing
