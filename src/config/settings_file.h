// The settings file "Gabbleton.INI" in the working directory, and the change
// rules of the two numeric setting boxes.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/server.h"

namespace gabbleton {

inline constexpr const char* SettingsFileName = "Gabbleton.INI";

// The [Gabbleton] keys, in the order Save writes them. A key the loading
// reads must stand here too: the check takes any other for a slip, and a key
// missing here is not named when it stands under another section.
inline constexpr std::string_view GabbletonKeys[] = {
    "LogSettings=",   "PortNumber=",    "MaxMessages=",  "HTMLPath=",
    "LocalServerName=", "ShowHostName=", "IdleLimit=",    "GMTAdjust=",
    "PublicURL=",     "TrustedProxy=",  "Charset=",      "RequestGrace=",
    "MaxPerAddress=", "Conversation=",  "Scrollback=",   "MaxListeners=",
    "FloodLimit=",    "ParticipantsPerAddress=",         "HistoryFile=",
    "HistoryLimit=",  "ListenAddress=", "MetricsAddress=", "ListenersPerAddress=",
    "MaxParticipants="};

inline constexpr std::string_view ForumKey = "Forum#";
inline constexpr std::string_view AddressKey = "Address=";

// A forum line holds "Forum#", three digits and "=" before the name.
inline constexpr std::size_t ForumNameOffset = 10;

// The part of the file a line stands in: before any section header, one of
// the three sections the server reads, or a section of another name.
enum class SettingsSection { BeforeAny, Gabbleton, Forums, Banned, Other };

// One line of the file without its line end: its 1-based number, the
// section it stands in (`sectionName` as its header wrote it), and whether
// it is a section header itself (then the section it starts).
struct SettingsLine {
  int number;
  std::string_view text;
  SettingsSection section;
  std::string_view sectionName;
  bool header;
};

// The lines of a settings text as the loading reads them, headers included.
// A section may appear more than once; each line belongs to the nearest
// header above it.
std::vector<SettingsLine> SettingsLines(std::string_view text);

// Where a line's key begins: blanks before it are allowed, as an operator
// may indent.
std::string_view KeyStart(std::string_view line);

// Lines before any header are read as [Gabbleton] and [Forums] lines, as
// hand-written files without headers always were; [Banned] needs its header.
bool ReadsGabbletonKeys(SettingsSection section);
bool ReadsForumLines(SettingsSection section);

// The section a line's key is read in, when the line starts with a key.
std::optional<SettingsSection> KeySection(std::string_view line);

// "[Gabbleton]", "[Forums]", "[Banned]"; empty for the others.
std::string_view SectionText(SettingsSection section);

// Whether a forum line has the form Save writes: "Forum#", three digits, "=".
bool HasThreeDigitNumber(std::string_view line);

// Reads the settings file into the settings and appends its forums to the
// forum list; creates the file empty when it is missing. A key counts only
// at the start of a line (blanks before it aside) of its own section:
// [Gabbleton] keys, "Forum#" lines in [Forums], "Address=" lines in
// [Banned]; lines before any section header count as [Gabbleton] and
// [Forums] lines. Each failing step is shown in a message box and loading
// goes on. Every problem CheckSettingsText finds in the file (an unknown
// key, a value the server will not take as meant, a key under another
// section than its own, a forum line or ban that does not load as written,
// a forum listed twice) gets one line on stderr (or `warnings`), where the
// operator also finds the start-up notice; the settings load as before.
// Runs once, at start-up.
void LoadSettings(ServerSettings& settings, OperatorPanel& panel);
void LoadSettings(ServerSettings& settings, OperatorPanel& panel, std::ostream& warnings);

// LoadSettings from the file's text already read (the file is not touched),
// so that a reload applies exactly the text it checked.
void LoadSettingsText(ServerSettings& settings, OperatorPanel& panel, const std::string& text,
                      std::ostream& warnings);

// Writes the settings file through a temporary file, flushed to the disk and
// renamed over it, so a failure never leaves it half-written; the file keeps
// its permission bits, and a symbolic link keeps leading to it. A failure is
// shown in a message box; the result says whether the file was written.
bool SaveSettings(const ServerSettings& settings, OperatorPanel& panel);

// The form Save writes a value (a forum name too) in: spaces at either end
// passed over, each line break (LF or CR LF) made a space, so that no value,
// whatever it holds, becomes a line of its own in the file. A value the file
// gave is one line already and only loses its end spaces.
std::string SettingsValueText(std::string_view value);

// Change rules of the xIdleLimit and xMaxMessages boxes: the text is kept and
// the number becomes ToInt16 of its leading number; a leading number outside
// -32768..32767 leaves the number as it was.
void SetIdleLimitText(ServerSettings& settings, std::string text);
void SetMaxMessagesText(ServerSettings& settings, std::string text);

}  // namespace gabbleton
