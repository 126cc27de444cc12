#include "stats/activity_log.h"

#include <initializer_list>
#include <optional>
#include <string>

#include "common/text_forms.h"
#include "net/visitor_address.h"

namespace gabbleton {

namespace {

// A log line: every field in double quotes, joined by commas, ended by
// CrLf. Fields carry visitor text, which must not forge or split a record:
// a double quote inside a field is doubled, as in CSV, and control bytes
// (CR, LF and the rest) become a blank.
std::string LogLine(std::initializer_list<std::string_view> fields) {
  std::string line;
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) line.append(",");
    line.append(Quote);
    for (const char c : field) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"') line.push_back('"');
      line.push_back(byte < 32 || byte == 127 ? ' ' : c);
    }
    line.append(Quote);
    first = false;
  }
  line.append(CrLf);
  return line;
}

std::string TimeStamp(Server& server) {
  return DateText(server.clock.Now(), "ddd dd mmm yyyy hh:nn:ss");
}

// One line per chat request: who sent it, from where, in which forum.
std::string FullLogLine(Server& server, std::int16_t Forum_ID, std::string_view UserName,
                        std::int16_t Index) {
  return LogLine({TimeStamp(server), VisitorHostName(server, Index),
                  VisitorAddress(server, Index), NumberText(Forum_ID), UserName});
}

// One line per participant who timed out, read from the participant's slot
// before the registry clears it; nothing when the slot does not exist.
std::optional<std::string> UsersLogLine(Server& server, std::int16_t Forum_ID,
                                        std::int16_t UserID) {
  const auto& registries = server.state.ForumParticipants;
  if (Forum_ID < 0 || static_cast<std::size_t>(Forum_ID) >= registries.size()) return {};
  if (!HasSlot(registries[Forum_ID], UserID)) return {};
  const Participant& slot = registries[Forum_ID].Slots[UserID];
  const DateTime now = server.clock.Now();
  const std::int64_t stay = SecondsBetween(slot.Entry, now) - server.settings.IdleLimit;
  return LogLine({TimeStamp(server), "LOGOFF", NumberText(Forum_ID), slot.NameText,
                  PatternText(static_cast<double>(stay), "############"), slot.SexAge,
                  slot.UserAgent});
}

// A line that could not be written is counted, and the operator hears of
// it at most once a minute, so a full disk is noticed without a flood.
void NoteLostLines(Server& server, const LogFile& log, std::size_t lines) {
  server.state.LostLogLines += static_cast<std::int64_t>(lines);
  const DateTime now = server.clock.Now();
  if (server.state.LostLogLinesReported != ZeroDateTime &&
      SecondsBetween(server.state.LostLogLinesReported, now) < 60) {
    return;
  }
  server.state.LostLogLinesReported = now;
  server.panel.ShowMessage("A line could not be written to " + std::string(log.Name()) + " (" +
                               log.LastError() + "); " + PlainText(server.state.LostLogLines) +
                               " log lines lost since start.",
                           MessageIcon::Exclamation, "Gabbleton");
}

void Write(Server& server, LogFile& log, const std::string& line) {
  // The lines of one turn of the loop go out in one write as it ends, still
  // before any answer of the turn: a request's line is written by the time
  // its answer arrives.
  if (server.sockets.HoldOutput()) {
    log.Hold(line);
    return;
  }
  if (!log.Append(line)) NoteLostLines(server, log, 1);
}

}  // namespace

void ProcessLog(Server& server, std::int16_t Forum_ID, std::string_view UserName,
                std::int16_t Index, std::int16_t LogType, std::int16_t UserID) {
  // A log is a record for the operator: nothing in writing it may disturb
  // the request or the expiry that asked for it.
  try {
    if (LogType == FullLog) {
      if (server.settings.LogSetting != 0) return;
      Write(server, server.fullLog, FullLogLine(server, Forum_ID, UserName, Index));
    } else if (LogType == UsersLog) {
      const std::optional<std::string> line = UsersLogLine(server, Forum_ID, UserID);
      if (line) Write(server, server.usersLog, *line);
    }
  } catch (...) {
    // The line is dropped.
  }
}

void FollowMovedLogs(Server& server) {
  server.fullLog.FollowName();
  server.usersLog.FollowName();
}

void FlushLogs(Server& server) {
  for (LogFile* log : {&server.fullLog, &server.usersLog}) {
    const std::size_t lines = log->HeldLines();
    if (!log->Flush()) NoteLostLines(server, *log, lines);
  }
}

}  // namespace gabbleton
