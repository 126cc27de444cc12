// Reload: Gabbleton.INI and the templates read again while the server runs,
// keeping every participant, stream, message and counter. The file is read
// into a fresh settings record and checked whole; only a sound file is
// applied, setting by setting, and what can change only at a start (the
// listener, the metrics listener, the history file, the page kind) is told
// as waiting for the next one.
#pragma once

#include <string>
#include <vector>

#include "server/server.h"

namespace gabbleton {

// A setting read only at start whose value in the file differs from the one
// in force: `running` as it was when the file was read, `onFile` as the file
// has it.
struct PendingSetting {
  std::string key;
  std::string running;
  std::string onFile;
};

// What the settings file held when it was last read or written, beside the
// running settings: so a Save does not write a running value back over a
// newer one the file holds for the next start, and a reload tells bans made
// since the last save (not in the file yet) from bans taken out of the file.
struct SettingsOnFile {
  std::vector<PendingSetting> pending;
  BanList bans;  // the file's and the history file's, at the last read or save
};

// What a reload did, in words for the operator: the lines to show, and when
// it was refused, why (then nothing at all was applied).
struct ReloadResult {
  bool applied = false;
  std::vector<std::string> lines;
  std::string refusal;
};

// Takes note of the settings as start-up read them.
void RememberSettingsOnFile(const Server& server, SettingsOnFile& onFile);

// Reads Gabbleton.INI again and applies it (see the top of this file).
ReloadResult ReloadSettings(Server& server, SettingsOnFile& onFile);

// Writes the result to the daemon log: the first line names `source` (the
// signal, "ctl reload by uid N", the window).
void LogReload(const ReloadResult& result, const std::string& source);

// The settings as a Save writes them: the running ones, except that a key
// waiting for the next start keeps the file's value while nobody has
// changed the running one since.
ServerSettings SettingsToSave(const Server& server, const SettingsOnFile& onFile);

// Save Settings for every front end: SettingsToSave written, and the bans
// noted as saved. False (the panel told why) when the file was not written.
bool SaveRunningSettings(Server& server, SettingsOnFile& onFile, OperatorPanel& panel);

}  // namespace gabbleton
