// Whether the text gathered on a connection is a whole request yet. The
// socket layer asks it before a request may take a slot, dispatch again
// before it routes one; it reads bytes only, nothing of what they ask for.
#pragma once

#include <cstddef>
#include <string_view>

namespace gabbleton {

// The largest Content-Length a request may carry, and the longest header
// section; a request beyond either can never complete and is closed.
inline constexpr std::size_t MaxContentLength = 99999;
inline constexpr std::size_t MaxHeaderSection = 32767;

// What the text gathered on a connection amounts to.
enum class Intake { Incomplete, Complete, Refused };
struct IntakeResult {
  Intake intake = Intake::Incomplete;
  std::size_t requestLength = 0;  // for Complete: the request without any trailing extra
};
IntakeResult TestRequestComplete(std::string_view buffer);

// Whether what a connection has sent is a request that may take a slot: a
// POST (or any request with a Content-Length) as TestRequestComplete takes
// it, any other once its header section has ended.
IntakeResult TestRequestWhole(std::string_view buffer);

}  // namespace gabbleton
