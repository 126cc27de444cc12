// The conversation page: the message box, the newest messages whatever the
// reader saw before, a frame that streams what arrives, and who is here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// The page body (a whole document) for the participant in `slot` of the
// forum. Messages numbered above lastRead are marked new unless they are the
// reader's own (a newcomer's lastRead 0 marks none); `notice` is a line for
// this reader alone (empty: none); `unsent` is a line typed but not stored,
// given back in the box.
std::string BuildConversationPage(Server& server, std::int16_t forum, std::int16_t slot,
                                  std::int32_t lastRead, std::string_view notice,
                                  std::string_view unsent = {});

// The forum's name as its pages show it ("Gabbleton" for an unlisted id).
std::string ForumName(const Server& server, std::int16_t forum);

}  // namespace gabbleton
