// The operator's moderation of a forum: taking out one stored message and
// removing one participant. Both the window and the control socket use them.
#pragma once

#include <cstdint>

#include "server/server.h"

namespace gabbleton {

enum class ModerationResult { Done, NoSuchForum, NoSuchMessage, NoSuchParticipant };

// Takes the message numbered Number out of the forum's store. Its place
// stays, emptied and marked, until it rotates out: so the forum's newest
// number never goes back and no later message gets the number again, and
// readers who have not yet been shown it never see it.
ModerationResult DeleteForumMessage(Server& server, int forum, std::int32_t Number);

// Removes the participant in a slot (1..100) of the forum as the idle expiry
// does: the users log gets its LOGOFF line (unless logs are off), the
// figures drop, the slot is freed and the forum's table rebuilt.
ModerationResult KickParticipant(Server& server, int forum, int slot);

// The same for any ending of a session: its open page is told why (see
// conversation/sessions.h) and the history file forgets it.
ModerationResult RemoveParticipant(Server& server, int forum, int slot, SessionEnd why,
                                   std::int64_t awaySeconds = 0);

// Removes every participant whose address is banned now; their pages are
// told so and their streams end at once.
void RemoveBannedParticipants(Server& server);

// A one-line text for a result, for the operator.
const char* ModerationText(ModerationResult result);

}  // namespace gabbleton
