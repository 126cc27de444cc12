// The conversation room: conversation mode's pages, live streams, sessions, members.
//
// The forum exchange of conversation mode: every POST "/Forum.X" while
// Conversation=1. Who posts is proved by the session key of the page, not
// by its User_ID alone; the answer is the conversation page.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// A missing field drops the request, as the forum page's exchange does; any
// other failure throws and the caller closes the connection unanswered.
void ConversationExchange(Server& server, std::int16_t Index, std::string_view request);

}  // namespace gabbleton
