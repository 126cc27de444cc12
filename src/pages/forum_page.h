// The forum page: the chat screen of one forum.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "forum/message_store.h"
#include "server/server.h"

namespace gabbleton {

// The whole framed answer of a chat exchange, built in one buffer with the
// rows copied straight from the store. Throws Failure for a forum id or user
// id outside 0..100.
std::string BuildForumPage(Server& server, std::int16_t Forum, std::int32_t LastRead,
                           std::string_view UserName, std::int16_t UserId,
                           const MessageListing& Rows);

// The same page around a rows text that is already built.
std::string BuildForumPage(Server& server, std::int16_t Forum, std::int32_t LastRead,
                           std::string_view UserName, std::int16_t UserId, std::string_view Rows);

// Body of the notice "You have timed out...", linking to the login form; it
// is framed like every page, or browsers reject it.
std::string TimedOutPage(Server& server);

}  // namespace gabbleton
