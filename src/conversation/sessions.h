// How a conversation-mode session ends, and how its page learns of it: each
// open stream of the participant gets one line saying why, with the way
// back, and the reason is kept a while under the digests of its keys, so a
// page that comes back later (a post, a stream opened again) is told too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// A participant with no open stream and no post for this long has closed
// its tab: it is released as if it had pressed Leave.
inline constexpr std::int64_t AbsentSeconds = 30;

// The words for an ending: "You were away longer than 2 minutes." and the like.
std::string EndingReason(SessionEnd why, std::int64_t awaySeconds);

// Records the ending of the participant in this slot and finishes each of
// its open streams with the ending line. The slot itself is left to the
// caller, which frees it as its own bookkeeping says.
void TellSessionEnded(Server& server, int forum, int slot, SessionEnd why,
                      std::int64_t awaySeconds = 0);

// The ending recorded for the session that held this key (session key or
// stream key); nullptr when there is none.
const EndedSession* FindEndedSession(const Server& server, std::string_view sentKey);

// The line a stream ends with, and the form back to the forum selection
// page carrying the name (and the typed text, when there is one).
std::string EndingLine(Server& server, const EndedSession& ended);
std::string WayBackForm(Server& server, std::string_view name, std::string_view sexAge,
                        std::string_view typed);

// Stores "...has left the Forum", tells the session's streams, and frees the
// slot at once (Leave, or a closed tab).
void LeaveForum(Server& server, int forum, int slot, SessionEnd why, std::int64_t awaySeconds);

// The tick's steps: releases participants whose tabs are gone, and forgets
// endings older than an hour.
void ReleaseAbsentParticipants(Server& server);
void ForgetOldEndings(Server& server);

}  // namespace gabbleton
