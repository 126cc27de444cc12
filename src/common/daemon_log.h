// The common room: text forms and helpers every room uses; it includes no other room.
//
// The lines a running server writes for its operator on stderr: start,
// stop, every operator act, warnings and errors. Under systemd stderr is the
// journal's stream, and each line carries its priority in the sd-daemon form
// ("<6>" info, "<4>" warning, "<3>" error), which the journal reads off and
// files the line under.
#pragma once

#include <string>
#include <string_view>

namespace gabbleton {

enum class LogPriority { Error = 3, Warning = 4, Info = 6 };

// One line as written: the priority prefix when `journal`, then exactly one
// "gabbleton: " (words that start with it already keep only theirs; words
// that name the program with its version, as the start-up notice does,
// get none), the words with every line break made a blank, and a newline.
std::string DaemonLogLine(LogPriority priority, std::string_view words, bool journal);

// Whether stderr goes to the journal: systemd names its stream in
// JOURNAL_STREAM ("DEVICE:INODE") for the services it starts, and stderr
// is still that stream.
bool WritingToJournal();

// Each writes one line to stderr in a single write, so lines from one
// server never interleave mid-line.
void LogInfo(std::string_view words);
void LogWarning(std::string_view words);
void LogError(std::string_view words);

}  // namespace gabbleton
