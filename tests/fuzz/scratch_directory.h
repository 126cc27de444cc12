// Harnesses that touch files work in a directory of their own, made once per
// process and removed when it ends, with local time fixed to UTC so that
// date texts are the same on every machine. The paths on the command line
// (corpus directories, inputs, the dictionary, where findings go) are made
// absolute first, so they still name what the caller meant.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace gabbleton::fuzzing {

inline std::filesystem::path& ScratchPath() {
  static std::filesystem::path path;
  return path;
}

inline void RemoveScratchDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
  std::filesystem::remove_all(ScratchPath(), ignored);
}

// Rewrites libFuzzer's arguments (it reads them after its initialize hook)
// so that relative paths keep meaning the caller's directory.
inline void AnchorArguments(int* argc, char*** argv) {
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  const std::filesystem::path here = std::filesystem::current_path();
  bool artifactPrefix = false;
  for (int i = 0; i < *argc; ++i) {
    std::string text = (*argv)[i];
    for (std::string_view flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="}) {
      if (text.starts_with(flag) && text.size() > flag.size() && text[flag.size()] != '/') {
        if (flag == "-artifact_prefix=") artifactPrefix = true;
        text = std::string(flag) + (here / text.substr(flag.size())).string();
      } else if (text.starts_with(flag) && flag == "-artifact_prefix=") {
        artifactPrefix = true;
      }
    }
    if (i > 0 && !text.starts_with("-") && !text.starts_with("/")) text = (here / text).string();
    texts.push_back(text);
  }
  if (!artifactPrefix) texts.push_back("-artifact_prefix=" + here.string() + "/");
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(texts.size());
  *argv = pointers.data();
}

// Enters a fresh scratch directory; aborts when none can be made, since
// every later input would then fail for the same dull reason.
inline void EnterScratchDirectory(int* argc, char*** argv) {
  AnchorArguments(argc, argv);
  setenv("TZ", "UTC", 1);
  tzset();
  std::string pattern =
      (std::filesystem::temp_directory_path() / "gabbleton-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  ScratchPath() = pattern;
  std::filesystem::current_path(ScratchPath());
  std::atexit(RemoveScratchDirectory);
}

// Empties the scratch directory between inputs.
inline void ClearScratchDirectory() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(ScratchPath(), ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace gabbleton::fuzzing
