// The template reader. The first byte picks where the template lies (which
// HTMLPath, which spelling of the file name); the rest is the file. The
// loaded text must be the file's bytes as the reading rule gives them: NUL
// bytes as spaces, spaces at both ends gone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/templates.h"
#include "scratch_directory.h"

namespace {

using namespace gabbleton;

struct Placement {
  const char* HTMLPath;
  const char* directory;  // where the file is written, "" = the working directory
  const char* fileName;
  bool login;             // MAIN1.HTM rather than a forum header
};

constexpr std::array<Placement, 8> Placements = {{
    {"\\", "", "HEAD0.htm", false},
    {"\\", "", "head0.HTM", false},
    {"", "", "HEAD0.htm", false},
    {"\\web\\", "web", "HEAD0.htm", false},
    {"web/", "web", "Head0.Htm", false},
    {"\\", "", "MAIN1.HTM", true},
    {"\\", "", "main1.htm", true},
    {"\\web\\", "web", "Main1.htm", true},
}};

std::string ReadingRule(std::string_view bytes) {
  std::string text(bytes);
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  gabbleton::fuzzing::EnterScratchDirectory(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Placement& place = Placements[data[0] % Placements.size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  gabbleton::fuzzing::ClearScratchDirectory();
  std::filesystem::path file = place.fileName;
  if (place.directory[0] != '\0') {
    std::filesystem::create_directory(place.directory);
    file = std::filesystem::path(place.directory) / place.fileName;
  }
  {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  ServerState state;
  ServerSettings settings;
  settings.HTMLPath = place.HTMLPath;
  LoadTemplates(state, settings);
  const std::string& loaded = place.login ? state.LoginHeader : state.ForumHeader[0];
  if (loaded != ReadingRule(bytes)) {
    std::fprintf(stderr, "the template does not read as the reading rule gives it\n");
    std::abort();
  }
  const std::string& other = place.login ? state.ForumHeader[0] : state.LoginHeader;
  if (!other.empty()) {
    std::fprintf(stderr, "a template was read for a file that is not there\n");
    std::abort();
  }
  return 0;
}
