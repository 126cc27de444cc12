#include "stats/activity_log.h"

#include <initializer_list>
#include <optional>
#include <string>

#include "common/text_forms.h"
#include "server/visitor_address.h"

namespace gabbleton {

namespace {

// A log line: every field in double quotes, joined by commas, nothing
// escaped, ended by CrLf. Control bytes (CR, LF and the rest) in a field
// become a blank: fields carry visitor text, and a visitor's line break
// would forge or split a record.
std::string LogLine(std::initializer_list<std::string_view> fields) {
  std::string line;
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) line.append(",");
    line.append(Quote);
    for (const char c : field) {
      const auto byte = static_cast<unsigned char>(c);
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
  if (UserID < 0 || UserID >= StoreSlots) return {};
  const Participant& slot = registries[Forum_ID].Slots[UserID];
  const DateTime now = server.clock.Now();
  const std::int64_t stay = SecondsBetween(slot.Entry, now) - server.settings.IdleLimit;
  return LogLine({TimeStamp(server), "LOGOFF", NumberText(Forum_ID), slot.NameText,
                  PatternText(static_cast<double>(stay), "############"), slot.SexAge,
                  slot.UserAgent});
}

}  // namespace

void ProcessLog(Server& server, std::int16_t Forum_ID, std::string_view UserName,
                std::int16_t Index, std::int16_t LogType, std::int16_t UserID) {
  // A log is a record for the operator: nothing in writing it may disturb
  // the request or the expiry that asked for it.
  try {
    if (LogType == FullLog) {
      if (server.settings.LogSetting != 0) return;
      server.fullLog.Append(FullLogLine(server, Forum_ID, UserName, Index));
    } else if (LogType == UsersLog) {
      const std::optional<std::string> line = UsersLogLine(server, Forum_ID, UserID);
      if (line) server.usersLog.Append(*line);
    }
  } catch (...) {
    // The line is dropped.
  }
}

}  // namespace gabbleton
