// The participant registry: who is in each forum, refreshed by every chat
// exchange and expired after the idle limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// The number a User_ID text names: blanks at either end passed over, then
// an optional sign and digits and nothing else; any other text throws
// Failure (a User_ID that does not read as a number).
std::int32_t ReadUserId(std::string_view text);

// Refreshes a known participant, or registers a newcomer (User_ID "-1") in
// the lowest free slot and writes the slot number into User_ID; a full forum
// leaves it "-1". Throws Failure before changing anything for a forum or
// User_ID out of range.
void UpdateParticipant(Server& server, std::int16_t Forum, std::int16_t Index,
                       std::string_view UserName, std::string& User_ID, std::string_view SexAge);

// The moment a participant's idle time counts from: its last exchange, or
// the moment its last stream closed when that is later; now while a stream
// of its own is open (a tab that listens is not idle).
DateTime ActivityMoment(const Participant& participant, DateTime now);

// The forum's participants table; participants idle for more than the idle
// limit are expired on the way.
std::string BuildParticipantsTable(Server& server, std::int16_t Forum);

// The tick's step: rebuilds and stores the table of every listed forum.
void RebuildParticipantsTables(Server& server);

}  // namespace gabbleton
