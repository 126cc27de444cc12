// The documents of the conversation page's frame: the live stream, the
// one that refreshes itself when no stream can be kept, and the notice that
// the session has ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// The charset pages of conversation mode declare: the Charset setting, or UTF-8.
std::string ConversationCharset(const ServerSettings& settings);

// The header lines of a stream, after the header prefix: no length (it ends
// when the connection closes), and nothing may hold it back on the way.
inline constexpr std::string_view StreamHeaderLines =
    "Cache-Control: no-cache\r\nX-Accel-Buffering: no\r\n\r\n";

// Why a frame gets a document that refreshes itself rather than a stream:
// no room for another stream (over MaxListeners or its address's share), or
// its participant's newer pages hold all the streams a participant may.
enum class FrameFallback : std::uint8_t { None, Busy, Moved };

// The frame document up to its list of rows; one that refreshes itself
// says why first, in a line of its own. `liveHere` is the address (as an
// attribute's text) that makes a moved page live again when the reader asks.
std::string FrameDocumentStart(const Server& server, FrameFallback fallback,
                               std::string_view liveHere = {});
inline constexpr std::string_view FrameDocumentEnd = "</ol></main></body></html>\n";

// The last line of a stream that gave way to a newer page of its
// participant: live updates moved there, and the list now refreshes itself.
std::string MovedLine(std::string_view liveHere);

// The header line that has the browser load a frame again that long after
// its document ended (a header, as a page checker wants no timed refresh in
// the document; browsers treat both alike), at `address` when one is given.
std::string RefreshHeader(int seconds, std::string_view address = {});

// A heartbeat keeps proxies and NAT boxes from dropping a quiet stream.
inline constexpr std::string_view Heartbeat = "<!-- -->\n";

// The frame's document when its key is that of a session that ended: the
// line that says why.
std::string EndedFrame(Server& server, std::string_view endingLine);

// The frame's document when its key names no participant.
std::string SessionEndedFrame(Server& server);

}  // namespace gabbleton
