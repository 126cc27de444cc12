// The chat exchange: every POST "/Forum.X".
#pragma once

#include <cstdint>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// Reads the nine chat fields, tests the idle time, registers or refreshes the
// participant, stores the message and answers with a fresh forum page (or a
// bare notice). A missing field drops the request; any other failure throws
// and the caller closes the connection without an answer.
void ChatExchange(Server& server, std::int16_t Index, std::string_view request);

// Keeps the request's User-Agent for the participant that User_ID names, when
// its slot holds none yet. Throws Failure for a forum or slot out of range,
// or a header line with nothing after its colon.
void CaptureUserAgent(Server& server, double forum, std::string_view User_ID,
                      std::string_view request);

}  // namespace gabbleton
