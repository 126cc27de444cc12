// The settings file checked as a whole: every line the loading would pass
// over or read otherwise than its writer meant, for `gabbleton --check`, for
// the warnings at start and for a reload that must refuse an unsound file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gabbleton {

// One problem of a settings file: its 1-based line, or 0 for the file as a
// whole, and what is wrong in words.
struct SettingsProblem {
  int line;
  std::string words;
};

// Every unknown key, invalid value, misplaced key and repeated forum name of a
// settings file's text.
std::vector<SettingsProblem> CheckSettingsText(std::string_view text);

// "gabbleton: FILE:LINE: words" (without the line part when line is 0), no
// newline.
std::string ProblemLine(std::string_view file, const SettingsProblem& problem);

}  // namespace gabbleton
