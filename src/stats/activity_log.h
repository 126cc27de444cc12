// The two activity logs, "GabbletonFull.LOG" and "GabbletonUsers.LOG".
#pragma once

#include <cstdint>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

inline constexpr std::int16_t FullLog = 1;
inline constexpr std::int16_t UsersLog = 2;

// Appends one line to one log; a line that cannot be built or written is
// dropped silently. The full log is written only when LogSetting is 0; the
// users log whenever asked (its caller decides).
void ProcessLog(Server& server, std::int16_t Forum_ID, std::string_view UserName,
                std::int16_t Index, std::int16_t LogType, std::int16_t UserID);

// The tick's step: a log the operator moved or deleted (a rotation) is
// closed, and its next line starts a new file under its name.
void FollowMovedLogs(Server& server);

// As a turn of the loop ends: the lines held in it are written, one write
// per log.
void FlushLogs(Server& server);

}  // namespace gabbleton
