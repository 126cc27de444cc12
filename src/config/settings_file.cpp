// The settings file "Gabbleton.INI": its writing, its reading at start-up,
// and the change rules of the two numeric setting boxes.
//
// Loading failures are shown with these numbers and descriptions:
//    5  "Invalid procedure call or argument"  a log option or check box state
//                                             that does not exist, or a forum
//                                             line too short to hold a name
//    6  "Overflow"                            a number outside -32768..32767
//    9  "Subscript out of range"              forum lines beyond the forum
//                                             list's room (reported once)
//   13  "Type mismatch"                       a value that is not a number
//   75  "Path/File access error"              the file cannot be created or read
//
// A value counts as a number "as a whole" when, with spaces at either end
// passed over, it is entirely a decimal number: an optional sign, digits with
// an optional decimal point (at least one digit in all), and an optional
// exponent ("e" or "E", optional sign, digits). Anything else, the empty
// value and "&H" hexadecimal included, is not.

#include "config/settings_file.h"

#include <cctype>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "common/text_forms.h"
#include "common/trim.h"

namespace gabbleton {

namespace {

namespace fs = std::filesystem;

// Only this much of the file is read; the rest is ignored.
constexpr std::size_t SettingsTextLimit = 10240;

// A forum line holds "Forum#", three digits and "=" before the name.
constexpr std::size_t ForumNameOffset = 10;

// The name SaveSettings writes before renaming it over the settings file.
constexpr const char* TemporaryFileName = "Gabbleton.INI.tmp";

struct LoadError {
  int number;
  const char* description;
};

constexpr LoadError InvalidArgument{5, "Invalid procedure call or argument"};
constexpr LoadError Overflow{6, "Overflow"};
constexpr LoadError SubscriptOutOfRange{9, "Subscript out of range"};
constexpr LoadError TypeMismatch{13, "Type mismatch"};
constexpr LoadError FileAccessError{75, "Path/File access error"};

void ReportLoadError(OperatorPanel& panel, const LoadError& error) {
  panel.ShowMessage("Error - Caught in 'LoadSettings' #" + NumberText(error.number) + " - " +
                        error.description,
                    MessageIcon::None, "gabbleton");
}

// The value of a key, or nothing when the key is absent or has no line end
// after it (such a key counts as absent).
struct KeyValue {
  bool found = false;
  std::string value;
};

KeyValue FindKey(const std::string& text, std::string_view key) {
  const auto start = text.find(key);
  if (start == std::string::npos) return {};
  const auto lineEnd = text.find(CrLf, start);
  if (lineEnd == std::string::npos) return {};
  const auto valueStart = start + key.size();
  return {true, text.substr(valueStart, lineEnd - valueStart)};
}

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Whether the text, spaces at either end aside, is a decimal number and
// nothing else (the form described at the top of this file).
bool IsWholeNumber(std::string_view text) {
  text = TrimSpaces(text);
  std::size_t i = 0;
  const auto skipSign = [&] {
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  };
  // Passes over a run of digits and says how many there were.
  const auto skipDigits = [&] {
    const std::size_t first = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i - first;
  };

  skipSign();
  std::size_t digits = skipDigits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits += skipDigits();
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    skipSign();
    if (skipDigits() == 0) return false;
  }
  return i == text.size();
}

// Sets target to the value read as a whole as a number, rounded; reports a
// failure and leaves target as it was when that cannot be done.
void ReadWholeNumber(const std::string& value, std::int16_t& target, OperatorPanel& panel) {
  if (!IsWholeNumber(value)) {
    ReportLoadError(panel, TypeMismatch);
    return;
  }
  try {
    target = ToInt16(LeadingNumber(TrimSpaces(value)));
  } catch (const Failure&) {
    ReportLoadError(panel, Overflow);
  }
}

// Reads the first part of the settings file, creating the file empty when it
// is missing; empty text when the file cannot be created or read.
std::string ReadSettingsText(OperatorPanel& panel) {
  std::error_code error;
  const auto status = fs::status(SettingsFileName, error);
  if (status.type() == fs::file_type::not_found) {
    std::ofstream created(SettingsFileName, std::ios::binary);
    if (!created) {
      ReportLoadError(panel, FileAccessError);
      return {};
    }
  } else if (status.type() != fs::file_type::regular) {
    // A directory or other odd entry under the name (or a status that
    // cannot be read) gives nothing to read.
    ReportLoadError(panel, FileAccessError);
    return {};
  }

  std::ifstream in(SettingsFileName, std::ios::binary);
  if (!in) {
    ReportLoadError(panel, FileAccessError);
    return {};
  }
  std::string text(SettingsTextLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) {
    ReportLoadError(panel, FileAccessError);
    return {};
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  return std::string(TrimSpaces(text));
}

void LoadLogSetting(ServerSettings& settings, const std::string& text, OperatorPanel& panel) {
  // An absent key reads as empty text, whose number 0 selects the first option.
  const double n = LeadingNumber(FindKey(text, "LogSettings=").value);
  if (n > 2) return;
  try {
    const int option = ToInt16(n);
    if (option < 0) {
      ReportLoadError(panel, InvalidArgument);
      return;
    }
    settings.LogSetting = option;
  } catch (const Failure&) {
    ReportLoadError(panel, Overflow);
  }
}

void LoadMaxMessages(ServerSettings& settings, const std::string& text, OperatorPanel& panel) {
  const KeyValue key = FindKey(text, "MaxMessages=");
  if (key.found) {
    SetMaxMessagesText(settings, key.value);
    ReadWholeNumber(key.value, settings.MaxMessages, panel);
  }
  if (settings.MaxMessages < 1) {
    settings.MaxMessages = 25;
    settings.MaxMessagesText = "25";
  }
}

void LoadShowHostName(ServerSettings& settings, const std::string& text, OperatorPanel& panel) {
  const KeyValue key = FindKey(text, "ShowHostName=");
  if (!key.found) return;
  try {
    const int state = ToInt16(LeadingNumber(key.value));
    if (state < 0 || state > 2) {
      ReportLoadError(panel, InvalidArgument);
      return;
    }
    settings.ShowHostName = state;
  } catch (const Failure&) {
    ReportLoadError(panel, Overflow);
  }
}

void LoadIdleLimit(ServerSettings& settings, const std::string& text, OperatorPanel& panel) {
  // A key with no line end after it counts as absent here too, so the limit
  // is the usual 120 rather than whatever the box held before.
  const KeyValue key = FindKey(text, "IdleLimit=");
  if (!key.found) {
    settings.IdleLimitText = "120";
    settings.IdleLimit = 120;
    return;
  }
  SetIdleLimitText(settings, key.value);
  ReadWholeNumber(key.value, settings.IdleLimit, panel);
}

void LoadTextSetting(std::string& target, const std::string& text, std::string_view key) {
  const KeyValue found = FindKey(text, key);
  if (found.found) target = found.value;
}

// Appends the name of every forum line, in line order, while the forum list
// has room. The line's digits are not read.
void LoadForums(ServerSettings& settings, const std::string& text, OperatorPanel& panel) {
  std::size_t start = 0;
  while (true) {
    const auto forum = text.find("Forum#", start);
    if (forum == std::string::npos) return;
    const auto lineEnd = text.find(CrLf, forum);
    // Without a line end here, no later line can have one either.
    if (lineEnd == std::string::npos) return;
    if (settings.ForumsList.size() >= static_cast<std::size_t>(MaxListedForums)) {
      ReportLoadError(panel, SubscriptOutOfRange);
      return;
    }
    const auto nameStart = forum + ForumNameOffset;
    if (lineEnd < nameStart) {
      ReportLoadError(panel, InvalidArgument);
    } else {
      settings.ForumsList.push_back(text.substr(nameStart, lineEnd - nameStart));
    }
    start = lineEnd + 1;
  }
}

// The addresses of the [Banned] section, one "Address=" line each.
void LoadBanned(ServerSettings& settings, const std::string& text) {
  const auto section = text.find("[Banned]");
  if (section == std::string::npos) return;
  std::size_t start = section;
  while (true) {
    const auto key = text.find("Address=", start);
    if (key == std::string::npos) return;
    const auto lineEnd = text.find(CrLf, key);
    if (lineEnd == std::string::npos) return;
    const auto valueStart = key + std::string_view("Address=").size();
    const std::string address(TrimSpaces(text.substr(valueStart, lineEnd - valueStart)));
    if (!address.empty()) settings.Banned.push_back(address);
    start = lineEnd + 1;
  }
}

std::string LogSettingText(int logSetting) {
  if (logSetting < 0 || logSetting > 2) return "";
  return PlainText(logSetting);
}

std::string SettingsFileText(const ServerSettings& settings) {
  std::string text;
  const auto line = [&text](std::string_view part1, std::string_view part2 = {}) {
    text.append(part1).append(part2).append(CrLf);
  };
  line("[Gabbleton]");
  line("LogSettings=", LogSettingText(settings.LogSetting));
  line("PortNumber=", TrimSpaces(settings.PortNumber));
  line("MaxMessages=", PlainText(settings.MaxMessages));
  line("HTMLPath=", TrimSpaces(settings.HTMLPath));
  line("LocalServerName=", TrimSpaces(settings.LocalServerName));
  line("ShowHostName=", NumberText(settings.ShowHostName));
  line("IdleLimit=", PlainText(settings.IdleLimit));
  line("GMTAdjust=", TrimSpaces(settings.GMTAdjust));
  // Keys beyond the window's controls appear only once they are set.
  const auto optional = [&line](std::string_view key, const std::string& value) {
    if (!TrimSpaces(value).empty()) line(key, TrimSpaces(value));
  };
  optional("PublicURL=", settings.PublicURL);
  optional("TrustedProxy=", settings.TrustedProxy);
  optional("Charset=", settings.Charset);
  optional("RequestGrace=", settings.RequestGrace);
  optional("MaxPerAddress=", settings.MaxPerAddress);
  line("[Forums]");
  // Position 0 is "Main Forum", which every start puts in by itself.
  for (std::size_t p = 1; p < settings.ForumsList.size(); ++p) {
    line("Forum#" + PatternText(static_cast<double>(p), "000") + "=",
         TrimSpaces(settings.ForumsList[p]));
  }
  if (!settings.Banned.empty()) {
    line("[Banned]");
    for (const std::string& address : settings.Banned) line("Address=", address);
  }
  return text;
}

void ReportSaveFailure(OperatorPanel& panel, const std::string& reason) {
  panel.ShowMessage("The settings were not saved: " + reason, MessageIcon::Critical, "Gabbleton");
}

// Sets the number from the text's leading number; a leading number outside
// the 16-bit range leaves it as it was.
void ApplyChangeRule(std::int16_t& number, const std::string& text) {
  try {
    number = ToInt16(LeadingNumber(text));
  } catch (const Failure&) {
  }
}

}  // namespace

void LoadSettings(ServerSettings& settings, OperatorPanel& panel) {
  const std::string text = ReadSettingsText(panel);
  LoadLogSetting(settings, text, panel);
  LoadTextSetting(settings.PortNumber, text, "PortNumber=");
  LoadMaxMessages(settings, text, panel);
  LoadTextSetting(settings.HTMLPath, text, "HTMLPath=");
  LoadTextSetting(settings.LocalServerName, text, "LocalServerName=");
  LoadShowHostName(settings, text, panel);
  LoadIdleLimit(settings, text, panel);
  LoadTextSetting(settings.GMTAdjust, text, "GMTAdjust=");
  LoadForums(settings, text, panel);
  LoadTextSetting(settings.PublicURL, text, "PublicURL=");
  LoadTextSetting(settings.TrustedProxy, text, "TrustedProxy=");
  LoadTextSetting(settings.Charset, text, "Charset=");
  LoadTextSetting(settings.RequestGrace, text, "RequestGrace=");
  LoadTextSetting(settings.MaxPerAddress, text, "MaxPerAddress=");
  LoadBanned(settings, text);
}

bool SaveSettings(const ServerSettings& settings, OperatorPanel& panel) {
  try {
    const std::string text = SettingsFileText(settings);
    {
      std::ofstream out(TemporaryFileName, std::ios::binary | std::ios::trunc);
      if (!out) {
        ReportSaveFailure(panel, std::string("cannot create \"") + TemporaryFileName + "\".");
        return false;
      }
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.close();
      if (!out) {
        std::error_code ignored;
        fs::remove(TemporaryFileName, ignored);
        ReportSaveFailure(panel, std::string("cannot write \"") + TemporaryFileName + "\".");
        return false;
      }
    }
    std::error_code error;
    fs::rename(TemporaryFileName, SettingsFileName, error);
    if (error) {
      std::error_code ignored;
      fs::remove(TemporaryFileName, ignored);
      ReportSaveFailure(panel, std::string("cannot replace \"") + SettingsFileName +
                                   "\" (" + error.message() + ").");
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    ReportSaveFailure(panel, e.what());
    return false;
  }
}

void SetIdleLimitText(ServerSettings& settings, std::string text) {
  settings.IdleLimitText = std::move(text);
  ApplyChangeRule(settings.IdleLimit, settings.IdleLimitText);
}

void SetMaxMessagesText(ServerSettings& settings, std::string text) {
  settings.MaxMessagesText = std::move(text);
  ApplyChangeRule(settings.MaxMessages, settings.MaxMessagesText);
}

}  // namespace gabbleton
