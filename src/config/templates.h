// The page template files: a header and footer per forum id, and the two
// shared by the login and selection pages.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "server/state.h"

namespace gabbleton {

// Reads every template file under the HTMLPath prefix: the forum texts are
// replaced (from the shared HEAD.htm/FOOT.htm when their own file is missing,
// empty when that is missing too), the login texts only when their file is
// found.
void LoadTemplates(ServerState& state, const ServerSettings& settings);

// The file a template name stands for under the prefix: backslashes become
// "/", a prefix starting with a backslash is relative to the working
// directory; an exact name is preferred, then one that differs only in
// letter case. Empty when no regular, readable file matches.
std::filesystem::path FindTemplateFile(const std::string& HTMLPath, const std::string& name);

// The files a loading would take forums 0..forums-1 their header and footer
// from, as the files are now: the forum's own, else the shared one; an empty
// path where it would find neither.
struct ForumTemplatePaths {
  std::filesystem::path header;
  std::filesystem::path footer;
};
std::vector<ForumTemplatePaths> ForumTemplateFiles(const std::string& HTMLPath, int forums);

}  // namespace gabbleton
