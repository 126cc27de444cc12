// Live listening: a conversation page's frame is a stream that the server
// keeps open and writes each new message of its forum into. Streams are not
// serving slots: once its request is checked, a stream leaves its slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/socket_events.h"  // ListenerStreamClosed is defined here
#include "server/server.h"

namespace gabbleton {

// Whether a GET asks for a conversation page's frame.
bool IsListenRequest(std::string_view request);

// Answers GET /Listen.X?Forum_ID=..&User_ID=..&Key=..&LastRead=..[&Mark=..]:
// the rows newer than LastRead (the newest Scrollback of them at most), then
// every new message as it is stored; rows above Mark not the reader's own
// are marked new. Without room for another stream the frame gets those rows
// and refreshes itself every 10 seconds; with a key of a session that ended,
// why it ended; with a key that names no participant, the session-ended notice.
void OpenListenerStream(Server& server, int slot, std::string_view request);

// Writes the forum's newest message to every stream of the forum that may
// see it; the row is built once.
void PublishNewestMessage(Server& server, std::int16_t forum);

// Writes to every stream of the forum the line that takes message `number`
// away from its pages.
void PublishRemoval(Server& server, std::int16_t forum, std::int32_t number);

// Ends every stream (restart in classic mode, shutdown).
void CloseAllListenerStreams(Server& server);
// Ends the participant's streams, each with this last line.
void FinishParticipantStreams(Server& server, int forum, int slot, std::string_view last);

// The tick's step: the people lists brought up to date, a heartbeat on
// every stream quiet for 20 seconds, and no streams at all while Server
// Shutdown is ticked.
void KeepListenerStreams(Server& server);

std::size_t OpenListenerCount(const Server& server);

}  // namespace gabbleton
