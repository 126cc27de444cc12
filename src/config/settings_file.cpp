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
// Lines end with LF or CR LF, and the end of the file ends the last line
// too (a lone CR is part of its line). A line "[Name]" starts a section; a
// key counts only at the start of a line of its own section, blanks before
// it aside, so no name or value can stand for a key. A value runs from its
// key to the end of its line.
//
// A value counts as a number "as a whole" when, with spaces at either end
// passed over, it is entirely a decimal number: an optional sign, digits with
// an optional decimal point (at least one digit in all), and an optional
// exponent ("e" or "E", optional sign, digits). Anything else, the empty
// value and "&H" hexadecimal included, is not.

#include "config/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text_forms.h"
#include "common/trim.h"
#include "common/write_all.h"
#include "config/settings_check.h"
#include "conversation/members.h"  // upward: the [Members] section is read and written by members
#include "net/address_text.h"

namespace gabbleton {

namespace {

namespace fs = std::filesystem;

// SaveSettings writes the file under this ending first, beside the file it
// replaces, and renames it over that file.
constexpr const char* TemporaryEnding = ".tmp";

// The defaults a number that overflows at loading falls back to.
constexpr std::int16_t DefaultMaxMessages = 25;
constexpr std::int16_t DefaultIdleLimit = 120;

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

// Where the line holding position `from` ends: `valueEnd` where its text
// ends (before CR LF or LF, or at the end of the file), `next` where the
// following line begins.
struct LineEnd {
  std::size_t valueEnd;
  std::size_t next;
};

LineEnd FindLineEnd(std::string_view text, std::size_t from) {
  const auto lf = text.find('\n', from);
  if (lf == std::string_view::npos) return {text.size(), text.size()};
  const bool crlf = lf > from && text[lf - 1] == '\r';
  return {crlf ? lf - 1 : lf, lf + 1};
}

// A section header: "[Name]", blanks allowed around it and inside the
// brackets. The name itself must match exactly.
std::optional<std::string_view> SectionHeaderName(std::string_view line) {
  const std::string_view header = TrimBlanks(line);
  if (header.size() < 2 || header.front() != '[' || header.back() != ']') return std::nullopt;
  return TrimBlanks(header.substr(1, header.size() - 2));
}

SettingsSection SectionNamed(std::string_view name) {
  if (name == "Gabbleton") return SettingsSection::Gabbleton;
  if (name == "Forums") return SettingsSection::Forums;
  if (name == "Banned") return SettingsSection::Banned;
  return SettingsSection::Other;
}

// The value of a key, or nothing when the key is absent.
struct KeyValue {
  bool found = false;
  std::string value;
};

// The first line of the [Gabbleton] keys' sections that starts with the key;
// the value runs from the key to the end of its line.
KeyValue FindKey(const std::vector<SettingsLine>& lines, std::string_view key) {
  for (const SettingsLine& line : lines) {
    if (line.header || !ReadsGabbletonKeys(line.section)) continue;
    const std::string_view start = KeyStart(line.text);
    if (start.starts_with(key)) return {true, std::string(start.substr(key.size()))};
  }
  return {};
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

// Sets the number from the text's leading number; a leading number outside
// the 16-bit range leaves it as it was.
void ApplyChangeRule(std::int16_t& number, const std::string& text) {
  try {
    number = ToInt16(LeadingNumber(text));
  } catch (const Failure&) {
  }
}

bool OverflowsInt16(double number) {
  try {
    ToInt16(number);
    return false;
  } catch (const Failure&) {
    return true;
  }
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

// Reads a numeric box's value at loading: its change rule, then the whole
// value. A number beyond the 16-bit range in either reading gives the
// default instead, so that a typing slip never becomes a limit of 0 that a
// later Save would make permanent.
void LoadNumberSetting(const std::string& value, std::int16_t& number, std::string& boxText,
                       std::int16_t fallback, OperatorPanel& panel) {
  boxText = value;
  ApplyChangeRule(number, boxText);
  ReadWholeNumber(value, number, panel);
  // Both readings take the same number: the whole reading only also
  // requires that nothing else follows it.
  if (OverflowsInt16(LeadingNumber(value))) {
    number = fallback;
    boxText = PlainText(fallback);
  }
}

// Reads the whole settings file, creating it empty when it is missing; empty
// text when the file cannot be created or read.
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
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    ReportLoadError(panel, FileAccessError);
    return {};
  }
  return std::string(TrimSpaces(text));
}

void LoadLogSetting(ServerSettings& settings, const std::vector<SettingsLine>& lines,
                    OperatorPanel& panel) {
  // An absent key reads as empty text, whose number 0 selects the first option.
  const double n = LeadingNumber(FindKey(lines, "LogSettings=").value);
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

void LoadMaxMessages(ServerSettings& settings, const std::vector<SettingsLine>& lines,
                     OperatorPanel& panel) {
  const KeyValue key = FindKey(lines, "MaxMessages=");
  if (key.found) {
    LoadNumberSetting(key.value, settings.MaxMessages, settings.MaxMessagesText,
                      DefaultMaxMessages, panel);
  }
  if (settings.MaxMessages < 1) {
    settings.MaxMessages = DefaultMaxMessages;
    settings.MaxMessagesText = PlainText(DefaultMaxMessages);
  }
}

void LoadShowHostName(ServerSettings& settings, const std::vector<SettingsLine>& lines,
                      OperatorPanel& panel) {
  const KeyValue key = FindKey(lines, "ShowHostName=");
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

void LoadIdleLimit(ServerSettings& settings, const std::vector<SettingsLine>& lines,
                   OperatorPanel& panel) {
  const KeyValue key = FindKey(lines, "IdleLimit=");
  if (!key.found) {
    settings.IdleLimitText = PlainText(DefaultIdleLimit);
    settings.IdleLimit = DefaultIdleLimit;
    return;
  }
  LoadNumberSetting(key.value, settings.IdleLimit, settings.IdleLimitText, DefaultIdleLimit,
                    panel);
}

void LoadTextSetting(std::string& target, const std::vector<SettingsLine>& lines,
                     std::string_view key) {
  const KeyValue found = FindKey(lines, key);
  if (found.found) target = found.value;
}

// Appends the name of every forum line, in line order, while the forum list
// has room. The line's digits are not read: a line whose number is not three
// digits is read the same way (the check shows the operator the name it gave).
void LoadForums(ServerSettings& settings, const std::vector<SettingsLine>& lines,
                OperatorPanel& panel) {
  for (const SettingsLine& line : lines) {
    if (line.header || !ReadsForumLines(line.section)) continue;
    const std::string_view forum = KeyStart(line.text);
    if (!forum.starts_with(ForumKey)) continue;
    if (settings.ForumsList.size() >= static_cast<std::size_t>(MaxListedForums)) {
      ReportLoadError(panel, SubscriptOutOfRange);
      return;
    }
    if (forum.size() < ForumNameOffset) {
      ReportLoadError(panel, InvalidArgument);
    } else {
      settings.ForumsList.emplace_back(forum.substr(ForumNameOffset));
    }
  }
}

// The addresses and networks of the [Banned] section, one "Address=" line
// each, kept in the form they are compared in. A line that names neither
// could never match a visitor, and a network with host bits set may be a
// slip for an address or for another network: either is left out (and named
// by the check).
void LoadBanned(ServerSettings& settings, const std::vector<SettingsLine>& lines) {
  for (const SettingsLine& line : lines) {
    if (line.header || line.section != SettingsSection::Banned) continue;
    const std::string_view start = KeyStart(line.text);
    if (!start.starts_with(AddressKey)) continue;
    const std::string_view given = TrimSpaces(start.substr(AddressKey.size()));
    if (given.empty()) continue;
    const BanReading ban = ReadBan(given);
    if (ban.fault == BanFault::None) settings.Banned.Add(ban.text);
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
  line("PortNumber=", SettingsValueText(settings.PortNumber));
  line("MaxMessages=", PlainText(settings.MaxMessages));
  line("HTMLPath=", SettingsValueText(settings.HTMLPath));
  line("LocalServerName=", SettingsValueText(settings.LocalServerName));
  line("ShowHostName=", NumberText(settings.ShowHostName));
  line("IdleLimit=", PlainText(settings.IdleLimit));
  line("GMTAdjust=", SettingsValueText(settings.GMTAdjust));
  // Keys beyond the window's controls appear only once they are set.
  const auto optional = [&line](std::string_view key, const std::string& value) {
    const std::string written = SettingsValueText(value);
    if (!written.empty()) line(key, written);
  };
  optional("PublicURL=", settings.PublicURL);
  optional("TrustedProxy=", settings.TrustedProxy);
  optional("Charset=", settings.Charset);
  optional("RequestGrace=", settings.RequestGrace);
  optional("MaxPerAddress=", settings.MaxPerAddress);
  optional("Conversation=", settings.Conversation);
  optional("Scrollback=", settings.Scrollback);
  optional("MaxListeners=", settings.MaxListeners);
  optional("FloodLimit=", settings.FloodLimit);
  optional("ParticipantsPerAddress=", settings.ParticipantsPerAddress);
  optional("HistoryFile=", settings.HistoryFile);
  optional("HistoryLimit=", settings.HistoryLimit);
  optional("ListenAddress=", settings.ListenAddress);
  optional("MetricsAddress=", settings.MetricsAddress);
  optional("ListenersPerAddress=", settings.ListenersPerAddress);
  optional("MaxParticipants=", settings.MaxParticipants);
  line("[Forums]");
  // Position 0 is "Main Forum", which every start puts in by itself.
  for (std::size_t p = 1; p < settings.ForumsList.size(); ++p) {
    line("Forum#" + PatternText(static_cast<double>(p), "000") + "=",
         SettingsValueText(settings.ForumsList[p]));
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

// The file a Save replaces: the settings file itself or, when that is a
// symbolic link, the file the link leads to, so that the link stays.
fs::path SaveTarget() {
  fs::path target = SettingsFileName;
  std::error_code error;
  // A bounded walk: a loop of links ends with the link itself replaced.
  for (int hop = 0; hop < 40 && fs::is_symlink(target, error); ++hop) {
    const fs::path next = fs::read_symlink(target, error);
    if (error) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

std::string SystemError() { return std::strerror(errno); }

// Writes text into a new temporary file beside the target, with the target's
// permission bits, flushes it to the disk and renames it over the target, so
// that a crash or a full disk leaves either the old file or the new one.
// Empty when done, otherwise what failed.
std::string WriteAndReplace(const fs::path& target, const fs::path& temporary,
                            const std::string& text) {
  struct stat old {};
  const bool keepMode = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return "cannot create " + Quoted(temporary) + " (" + SystemError() + ").";

  const auto fail = [&](const std::string& what) {
    const std::string reason = what + " " + Quoted(temporary) + " (" + SystemError() + ").";
    ::close(fd);
    ::unlink(temporary.c_str());
    return reason;
  };
  if (keepMode && ::fchmod(fd, old.st_mode & 07777) != 0) return fail("cannot set the mode of");
  if (!WriteAll(fd, text) || ::fsync(fd) != 0) return fail("cannot write");
  if (::close(fd) != 0) {
    const std::string reason = "cannot write " + Quoted(temporary) + " (" + SystemError() + ").";
    ::unlink(temporary.c_str());
    return reason;
  }

  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string reason = "cannot replace " + Quoted(target) + " (" + SystemError() + ").";
    ::unlink(temporary.c_str());
    return reason;
  }
  // The rename itself reaches the disk with its directory.
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd >= 0) {
    ::fsync(directoryFd);
    ::close(directoryFd);
  }
  return {};
}

}  // namespace

std::string SettingsValueText(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
    text += value[i] == '\n' ? ' ' : value[i];
  }
  return std::string(TrimSpaces(text));
}

void LoadSettings(ServerSettings& settings, OperatorPanel& panel) {
  LoadSettings(settings, panel, std::cerr);
}

std::vector<SettingsLine> SettingsLines(std::string_view text) {
  std::vector<SettingsLine> lines;
  SettingsSection section = SettingsSection::BeforeAny;
  std::string_view sectionName;
  std::size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    const LineEnd end = FindLineEnd(text, start);
    const std::string_view line = text.substr(start, end.valueEnd - start);
    start = end.next;
    ++number;
    const std::optional<std::string_view> name = SectionHeaderName(line);
    if (name) {
      section = SectionNamed(*name);
      sectionName = *name;
    }
    lines.push_back({number, line, section, sectionName, name.has_value()});
  }
  return lines;
}

std::string_view KeyStart(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

bool ReadsGabbletonKeys(SettingsSection section) {
  return section == SettingsSection::BeforeAny || section == SettingsSection::Gabbleton;
}

bool ReadsForumLines(SettingsSection section) {
  return section == SettingsSection::BeforeAny || section == SettingsSection::Forums;
}

std::optional<SettingsSection> KeySection(std::string_view line) {
  const std::string_view start = KeyStart(line);
  if (start.starts_with(ForumKey)) return SettingsSection::Forums;
  if (start.starts_with(AddressKey)) return SettingsSection::Banned;
  for (const std::string_view key : GabbletonKeys) {
    if (start.starts_with(key)) return SettingsSection::Gabbleton;
  }
  return std::nullopt;
}

std::string_view SectionText(SettingsSection section) {
  switch (section) {
    case SettingsSection::Gabbleton: return "[Gabbleton]";
    case SettingsSection::Forums: return "[Forums]";
    case SettingsSection::Banned: return "[Banned]";
    case SettingsSection::BeforeAny:
    case SettingsSection::Other: break;
  }
  return "";
}

bool HasThreeDigitNumber(std::string_view line) {
  const std::size_t digits = ForumKey.size();
  if (line.size() < digits + 4) return false;
  return IsDigit(line[digits]) && IsDigit(line[digits + 1]) && IsDigit(line[digits + 2]) &&
         line[digits + 3] == '=';
}

void LoadSettings(ServerSettings& settings, OperatorPanel& panel, std::ostream& warnings) {
  LoadSettingsText(settings, panel, ReadSettingsText(panel), warnings);
}

void LoadSettingsText(ServerSettings& settings, OperatorPanel& panel, const std::string& fileText,
                      std::ostream& warnings) {
  const std::string text(TrimSpaces(fileText));
  // Each problem once, in line order, before the settings are taken as today.
  for (const SettingsProblem& problem : CheckSettingsText(text)) {
    warnings << ProblemLine(SettingsFileName, problem) << std::endl;
  }
  const std::vector<SettingsLine> lines = SettingsLines(text);
  LoadLogSetting(settings, lines, panel);
  LoadTextSetting(settings.PortNumber, lines, "PortNumber=");
  LoadMaxMessages(settings, lines, panel);
  LoadTextSetting(settings.HTMLPath, lines, "HTMLPath=");
  LoadTextSetting(settings.LocalServerName, lines, "LocalServerName=");
  LoadShowHostName(settings, lines, panel);
  LoadIdleLimit(settings, lines, panel);
  LoadTextSetting(settings.GMTAdjust, lines, "GMTAdjust=");
  LoadForums(settings, lines, panel);
  LoadTextSetting(settings.PublicURL, lines, "PublicURL=");
  LoadTextSetting(settings.TrustedProxy, lines, "TrustedProxy=");
  LoadTextSetting(settings.Charset, lines, "Charset=");
  LoadTextSetting(settings.RequestGrace, lines, "RequestGrace=");
  LoadTextSetting(settings.MaxPerAddress, lines, "MaxPerAddress=");
  LoadTextSetting(settings.Conversation, lines, "Conversation=");
  LoadTextSetting(settings.Scrollback, lines, "Scrollback=");
  LoadTextSetting(settings.MaxListeners, lines, "MaxListeners=");
  LoadTextSetting(settings.FloodLimit, lines, "FloodLimit=");
  LoadTextSetting(settings.ParticipantsPerAddress, lines, "ParticipantsPerAddress=");
  LoadTextSetting(settings.HistoryFile, lines, "HistoryFile=");
  LoadTextSetting(settings.HistoryLimit, lines, "HistoryLimit=");
  LoadTextSetting(settings.ListenAddress, lines, "ListenAddress=");
  LoadTextSetting(settings.MetricsAddress, lines, "MetricsAddress=");
  LoadTextSetting(settings.ListenersPerAddress, lines, "ListenersPerAddress=");
  LoadTextSetting(settings.MaxParticipants, lines, "MaxParticipants=");
  LoadBanned(settings, lines);
}

// Writes the whole text over the settings file; false, and the panel told
// why, when it was not written.
static bool ReplaceSettingsFile(const std::string& text, OperatorPanel& panel) {
  try {
    const fs::path target = SaveTarget();
    fs::path temporary = target;
    temporary += TemporaryEnding;
    const std::string failure = WriteAndReplace(target, temporary, text);
    if (!failure.empty()) {
      ReportSaveFailure(panel, failure);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    ReportSaveFailure(panel, e.what());
    return false;
  }
}

// The members are not part of the settings record: Save keeps the file's
// [Members] section as 'gabbleton ctl member' last wrote it.
bool SaveSettings(const ServerSettings& settings, OperatorPanel& panel) {
  const std::vector<KeptMember> members = MembersInSettingsFile();
  const std::string text = SettingsFileText(settings);
  return ReplaceSettingsFile(members.empty() ? text : WithMembersSection(text, members), panel);
}

bool SaveMembersSection(const std::vector<KeptMember>& members, OperatorPanel& panel) {
  std::string text;
  {
    std::ifstream file(SettingsFileName, std::ios::binary);
    std::ostringstream read;
    if (file) read << file.rdbuf();
    text = read.str();
  }
  return ReplaceSettingsFile(WithMembersSection(text, members), panel);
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
