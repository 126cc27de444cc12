// The settings file: Save then load gives the same settings, whatever the
// input. Each input is used twice:
//  - as a settings file: loaded as start-up loads it, saved, loaded again;
//    the two loaded records must agree field by field (in the form Save
//    writes each field), the saved file must load without a message or a
//    warning, and saving again must give the same bytes;
//  - as a record: the input, cut at 0x01 bytes, gives the text fields and
//    forum names (line breaks, section headers and key texts included);
//    saved and loaded, each field must come back as SettingsValueText of it.
// A difference aborts with both records.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

void WriteFileBytes(const char* name, std::string_view bytes) {
  std::ofstream out(name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The text fields of the record, by the key Save writes them under.
std::vector<std::pair<const char*, std::string ServerSettings::*>> TextFields() {
  return {{"PortNumber", &ServerSettings::PortNumber},
          {"HTMLPath", &ServerSettings::HTMLPath},
          {"LocalServerName", &ServerSettings::LocalServerName},
          {"GMTAdjust", &ServerSettings::GMTAdjust},
          {"PublicURL", &ServerSettings::PublicURL},
          {"TrustedProxy", &ServerSettings::TrustedProxy},
          {"Charset", &ServerSettings::Charset},
          {"RequestGrace", &ServerSettings::RequestGrace},
          {"MaxPerAddress", &ServerSettings::MaxPerAddress},
          {"Conversation", &ServerSettings::Conversation},
          {"Scrollback", &ServerSettings::Scrollback},
          {"MaxListeners", &ServerSettings::MaxListeners},
          {"FloodLimit", &ServerSettings::FloodLimit},
          {"ParticipantsPerAddress", &ServerSettings::ParticipantsPerAddress},
          {"HistoryFile", &ServerSettings::HistoryFile},
          {"HistoryLimit", &ServerSettings::HistoryLimit},
          {"ListenAddress", &ServerSettings::ListenAddress},
          {"MetricsAddress", &ServerSettings::MetricsAddress}};
}

// Every field as Save keeps it, one "name: value" line each. The two box
// texts are not saved (their numbers are); a log option or check box state
// that does not exist is saved as the one loading then gives.
std::vector<std::string> SavedForm(const ServerSettings& settings) {
  std::vector<std::string> form;
  const auto add = [&form](std::string_view name, std::string_view value) {
    form.push_back(std::string(name) + ": " + std::string(value));
  };
  const bool logOption = settings.LogSetting >= 0 && settings.LogSetting <= 2;
  add("LogSettings", std::to_string(logOption ? settings.LogSetting : 0));
  add("MaxMessages", std::to_string(settings.MaxMessages));
  const bool boxState = settings.ShowHostName >= 0 && settings.ShowHostName <= 2;
  add("ShowHostName", std::to_string(boxState ? settings.ShowHostName : 1));
  add("IdleLimit", std::to_string(settings.IdleLimit));
  add("Beeper", settings.Beeper ? "1" : "0");
  for (const auto& [name, field] : TextFields()) add(name, SettingsValueText(settings.*field));
  add("Forums", std::to_string(settings.ForumsList.size()));
  for (const std::string& forum : settings.ForumsList) add("Forum", SettingsValueText(forum));
  for (const std::string& address : settings.Banned) add("Address", address);
  return form;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

[[noreturn]] void Fail(const char* what, const std::string& first, const std::string& second) {
  std::fprintf(stderr, "%s\n--- first\n%s\n--- second\n%s\n", what, first.c_str(), second.c_str());
  std::abort();
}

void ExpectSame(const char* what, const std::vector<std::string>& first,
                const std::vector<std::string>& second) {
  if (first != second) Fail(what, Joined(first), Joined(second));
}

// Whether a warning names a value: its words start with a [Gabbleton] key
// and the value in quotes.
bool NamesAValue(const std::string& line) {
  const std::size_t words = line.find(": ", line.find(SettingsFileName));
  if (words == std::string::npos) return false;
  for (const std::string_view key : GabbletonKeys) {
    const std::string named = std::string(key.substr(0, key.size() - 1)) + " \"";
    if (line.compare(words + 2, named.size(), named) == 0) return true;
  }
  return false;
}

// Saves the settings and loads the file into fresh settings; aborts when
// either step shows a message or the load a warning.
ServerSettings SaveAndLoad(const ServerSettings& settings) {
  FakePanel panel;
  if (!SaveSettings(settings, panel)) Fail("a save failed", Joined(SavedForm(settings)), "");
  ServerSettings loaded = FreshSettings();
  std::ostringstream warnings;
  LoadSettings(loaded, panel, warnings);
  // A forum listed twice is told at every load, as it was at the first, and
  // so is a value the server would not take as meant: Save keeps both as
  // they are. Any other warning (a line not read as written) is a fault.
  std::istringstream lines(warnings.str());
  std::string warned;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\" is listed again") == std::string::npos && !NamesAValue(line)) {
      warned.append(line).append("\n");
    }
  }
  if (!panel.messages.empty() || !warned.empty()) {
    Fail("a saved file loads with a message or warning", FileBytes(SettingsFileName),
         (panel.messages.empty() ? std::string() : panel.messages[0].text) + warnings.str());
  }
  return loaded;
}

void CheckFileRoundTrip(std::string_view input) {
  WriteFileBytes(SettingsFileName, input);
  FakePanel panel;
  std::ostringstream warnings;
  ServerSettings loaded = FreshSettings();
  LoadSettings(loaded, panel, warnings);
  if (loaded.ForumsList.size() > static_cast<std::size_t>(MaxListedForums)) {
    Fail("more forums than the list has room for", std::to_string(loaded.ForumsList.size()), "");
  }
  const ServerSettings reloaded = SaveAndLoad(loaded);
  const std::string saved = FileBytes(SettingsFileName);
  ExpectSame("the saved file does not load back as it was", SavedForm(loaded),
             SavedForm(reloaded));
  // The box texts the loaded file gives are its numbers.
  if (reloaded.MaxMessagesText != std::to_string(reloaded.MaxMessages) ||
      reloaded.IdleLimitText != std::to_string(reloaded.IdleLimit)) {
    Fail("a box text differs from its number", reloaded.MaxMessagesText, reloaded.IdleLimitText);
  }
  FakePanel again;
  if (!SaveSettings(reloaded, again)) Fail("a second save failed", saved, "");
  const std::string savedAgain = FileBytes(SettingsFileName);
  if (saved != savedAgain) Fail("saving the loaded file again changes it", saved, savedAgain);
}

void CheckRecordRoundTrip(std::string_view input) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = input.find('\x01', start);
    pieces.emplace_back(input.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  // The numbers as a loaded file leaves them; their reading is the other
  // check's part.
  ServerSettings record = FreshSettings();
  record.MaxMessages = 25;
  record.IdleLimit = 120;
  std::size_t next = 0;
  for (const auto& [name, field] : TextFields()) {
    if (next < pieces.size()) record.*field = pieces[next++];
  }
  while (next < pieces.size() && record.ForumsList.size() < static_cast<std::size_t>(MaxListedForums)) {
    record.ForumsList.push_back(pieces[next++]);
  }
  const ServerSettings loaded = SaveAndLoad(record);
  ExpectSame("saved settings load back otherwise", SavedForm(record), SavedForm(loaded));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  gabbleton::fuzzing::EnterScratchDirectory(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  gabbleton::fuzzing::ClearScratchDirectory();
  CheckFileRoundTrip(input);
  gabbleton::fuzzing::ClearScratchDirectory();
  CheckRecordRoundTrip(input);
  return 0;
}
