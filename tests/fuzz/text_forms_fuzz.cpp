// The shared text forms: leading numbers, digit patterns, date patterns, the
// rounding conversions and the NowText round trip. The first byte picks the
// form; the rest gives its arguments.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/text_forms.h"
#include "scratch_directory.h"

namespace {

using namespace gabbleton;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A rounding conversion either refuses or gives an integer at most a half
// away from x, within the type's range.
template <typename Integer, typename Convert>
void CheckRounding(double x, Convert convert) {
  Integer n = 0;
  try {
    n = convert(x);
  } catch (const Failure&) {
    if (std::isfinite(x) && std::fabs(x) < static_cast<double>(std::numeric_limits<Integer>::max()) - 1) {
      Fail("a value well inside the range was refused");
    }
    return;
  }
  if (!(std::fabs(static_cast<double>(n) - x) <= 0.5)) Fail("rounded more than a half away");
}

void CheckNowText(DateTime t) {
  std::string text;
  try {
    text = NowText(t);
  } catch (const Failure&) {
    return;  // a moment outside years 0..9999 has no text
  }
  if (ReadNowText(text) != t) Fail("NowText does not read back to its instant");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  gabbleton::fuzzing::EnterScratchDirectory(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0: {
      const double x = LeadingNumber(input.ConsumeRemainingBytesAsString());
      CheckRounding<std::int16_t>(x, ToInt16);
      CheckRounding<std::int32_t>(x, ToInt32);
      break;
    }
    case 1: {
      const double x = input.ConsumeFloatingPoint<double>();
      const std::string pattern = input.ConsumeRemainingBytesAsString();
      const std::string text = PatternText(x, pattern);
      // At most 309 integer digits and their 103 commas, a sign, the point
      // and one place per pattern character after it.
      if (text.size() > 414 + pattern.size()) Fail("PatternText runs long");
      break;
    }
    case 2: {
      const auto t = input.ConsumeIntegral<DateTime>();
      const std::string pattern = input.ConsumeRemainingBytesAsString();
      try {
        DateText(t, pattern);
      } catch (const Failure&) {
        // beyond what the calendar functions hold
      }
      break;
    }
    case 3:
      CheckNowText(input.ConsumeIntegral<DateTime>());
      break;
    case 4: {
      // Within a few thousand years of now, where every moment has a text.
      CheckNowText(input.ConsumeIntegralInRange<DateTime>(-62135596800, 253402300799));
      break;
    }
    default: {
      const std::string text = input.ConsumeRemainingBytesAsString();
      try {
        const DateTime t = ReadNowText(text);
        // A text that reads names a moment whose own text reads the same.
        CheckNowText(t);
        SecondsBetween(text, 0);
      } catch (const Failure&) {
      }
      break;
    }
  }
  return 0;
}
