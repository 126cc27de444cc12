// Writing a whole text to a file descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace gabbleton {

// Writes all of `data`, going on after short and interrupted writes; false
// when a write fails.
inline bool WriteAll(int descriptor, std::string_view data) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t result = ::write(descriptor, data.data() + written, data.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return false;
    written += static_cast<std::size_t>(result);
  }
  return true;
}

}  // namespace gabbleton
