// Paging back through the history file from a conversation page: "Older
// messages" opens the fifty messages before the oldest the page shows, and
// each such page links to the fifty before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// Whether a GET asks for older messages.
bool IsOlderRequest(std::string_view request);

// The "Older messages" link for the participant's pages, to the messages
// before `before`; empty without a history file.
std::string OlderMessagesLink(const Server& server, std::int16_t forum, std::int16_t slot,
                              std::int32_t before);

// Answers GET /Older.X?Forum_ID=..&User_ID=..&Key=..&Before=..: a page of the
// messages before `Before` that the reader may see, newest first. The key is
// the stream key, which the page's links may carry.
void AnswerOlderMessages(Server& server, int connection, std::string_view request);

}  // namespace gabbleton
