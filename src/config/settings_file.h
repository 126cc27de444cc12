// The settings file "Gabbleton.INI" in the working directory, and the change
// rules of the two numeric setting boxes.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

inline constexpr const char* SettingsFileName = "Gabbleton.INI";

// Reads the settings file into the settings and appends its forums to the
// forum list; creates the file empty when it is missing. A key counts only
// at the start of a line (blanks before it aside) of its own section:
// [Gabbleton] keys, "Forum#" lines in [Forums], "Address=" lines in
// [Banned]; lines before any section header count as [Gabbleton] and
// [Forums] lines. Each failing step is shown in a message box and loading
// goes on. A forum line that loads but not as it was likely meant, and a key
// under another section than its own (not read), get a one-line warning on
// stderr (or `warnings`), where the operator also finds the start-up notice.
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
