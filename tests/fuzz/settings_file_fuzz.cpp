// The settings file loader: the input is written as the settings file of a
// scratch directory, loaded as start-up loads it, saved, and loaded again.
// A file the server wrote itself must load to the very settings that wrote
// it, and saving those again must give the same bytes. That holds unless a
// value holds another key's text: keys are found wherever their text first
// stands, so "LocalServerName=x PortNumber=1" also sets the port.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "config/settings_file.h"
#include "fakes.h"
#include "scratch_directory.h"

namespace {

using namespace gabbleton;
using namespace gabbleton::testing;

// What start-up puts in before loading.
ServerSettings FreshSettings() {
  ServerSettings settings;
  settings.ForumsList.assign(1, "Main Forum");
  settings.LocalServerName = "gabhost";
  return settings;
}

std::string FileBytes(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether some value of the saved text holds the text of a key or section.
bool ValueHoldsKeyText(const std::string& saved) {
  static const char* const markers[] = {
      "LogSettings=", "PortNumber=",    "MaxMessages=",  "HTMLPath=", "LocalServerName=",
      "ShowHostName=", "IdleLimit=",    "GMTAdjust=",    "PublicURL=", "TrustedProxy=",
      "Charset=",      "RequestGrace=", "MaxPerAddress=", "Forum#",    "[Banned]",
      "Address="};
  std::size_t start = 0;
  while (start < saved.size()) {
    std::size_t end = saved.find("\r\n", start);
    if (end == std::string::npos) end = saved.size();
    const std::string line = saved.substr(start, end - start);
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      const std::string value = line.substr(equals + 1);
      for (const char* marker : markers) {
        if (value.find(marker) != std::string::npos) return true;
      }
    }
    start = end + 2;
  }
  return false;
}

[[noreturn]] void Fail(const char* what, const std::string& first, const std::string& second) {
  std::fprintf(stderr, "%s\n--- first\n%s\n--- second\n%s\n", what, first.c_str(), second.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  gabbleton::fuzzing::EnterScratchDirectory(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gabbleton::fuzzing::ClearScratchDirectory();
  {
    std::ofstream out(SettingsFileName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  FakePanel panel;
  ServerSettings loaded = FreshSettings();
  LoadSettings(loaded, panel);
  if (loaded.ForumsList.size() > static_cast<std::size_t>(MaxListedForums)) {
    Fail("more forums than the list has room for", std::to_string(loaded.ForumsList.size()), "");
  }
  if (!SaveSettings(loaded, panel)) return 0;
  const std::string saved = FileBytes(SettingsFileName);
  if (ValueHoldsKeyText(saved)) return 0;

  ServerSettings reloaded = FreshSettings();
  LoadSettings(reloaded, panel);
  if (!SaveSettings(reloaded, panel)) Fail("a second save failed", saved, "");
  const std::string savedAgain = FileBytes(SettingsFileName);
  if (saved != savedAgain) Fail("the saved file does not load back as it was", saved, savedAgain);
  return 0;
}
