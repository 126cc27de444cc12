// `gabbleton restore`: puts a backup of the history file in the file's place
// while no server holds it.
#pragma once

#include <string>

namespace gabbleton {

// Checks the backup (PRAGMA integrity_check on a copy beside `target`), gives
// the copy the owner, group and mode of the file it replaces, removes the
// target's stale log and shared memory (a log left by a crash would be
// replayed over the backup) and renames the copy into place. Refuses, and
// changes nothing, when a running server holds the target, when the backup
// is damaged or holds no history, and when the copy cannot be given the
// target's owner. True with a line saying what was restored in `report`, or
// false with why not.
bool RestoreHistory(const std::string& backup, const std::string& target, std::string& report);

}  // namespace gabbleton
