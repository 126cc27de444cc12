// The settings file checked as a whole: every line the loading would pass
// over or read otherwise than its writer meant, for `gabbleton --check`, for
// the warnings at start and for a reload that must refuse an unsound file.
#pragma once

#include <iosfwd>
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

// `gabbleton --check FILE`: each problem on `err`, one line each, then
// "gabbleton: FILE: N problems" there, or "gabbleton: FILE: the settings are
// sound" on `out`. 0 when sound, 1 when there are problems or the file is
// missing (it is not created), 2 when it cannot be read. Reads the file
// only: nothing on disk changes.
int RunSettingsCheck(const std::string& file, std::ostream& out, std::ostream& err);

}  // namespace gabbleton
