// Trimming of blanks, as the settings and page links need it.
#pragma once

#include <string_view>

namespace gabbleton {

// The text without spaces at either end (tabs and line breaks stay).
inline std::string_view TrimSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

}  // namespace gabbleton
