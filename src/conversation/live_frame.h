// The documents of the conversation page's frame: the live stream, the
// one that refreshes itself when no stream can be kept, and the notice that
// the session has ended.
#pragma once

#include <string>

#include "server/server.h"

namespace gabbleton {

// The charset pages of conversation mode declare: the Charset setting, or UTF-8.
std::string ConversationCharset(const ServerSettings& settings);

// The header lines of a stream, after the header prefix: no length (it ends
// when the connection closes), and nothing may hold it back on the way.
inline constexpr std::string_view StreamHeaderLines =
    "Cache-Control: no-cache\r\nX-Accel-Buffering: no\r\n\r\n";

// The frame document up to its list of rows; a busy one says that live
// updates are busy and the list refreshes itself.
std::string FrameDocumentStart(const Server& server, bool busy);
inline constexpr std::string_view FrameDocumentEnd = "</ol></main></body></html>\n";

// The header line that has the browser load a frame again that long after
// its document ended (a header, as a page checker wants no timed refresh in
// the document; browsers treat both alike).
std::string RefreshHeader(int seconds);

// A heartbeat keeps proxies and NAT boxes from dropping a quiet stream.
inline constexpr std::string_view Heartbeat = "<!-- -->\n";

// The frame's document when its key is that of a session that ended: the
// line that says why.
std::string EndedFrame(Server& server, std::string_view endingLine);

// The frame's document when its key names no participant.
std::string SessionEndedFrame(Server& server);

}  // namespace gabbleton
