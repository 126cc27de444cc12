// The forum page: the chat screen of one forum.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "forum/message_store.h"  // upward: the forum page shows the forum's message store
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

// Notices of the same form for a newcomer who cannot enter: a name in use
// (the operator's), an address that holds its share of the forum, a full
// forum. Each leads back to the login form.
std::string NameInUsePage(Server& server, std::string_view name);
std::string AddressSharePage(Server& server);
std::string ForumFullPage(Server& server);

// A row of the forum page that tells the poster alone why a message was not
// stored.
std::string NoticeRow(std::string_view text);

}  // namespace gabbleton
