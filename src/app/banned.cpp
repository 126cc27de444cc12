#include "app/banned.h"

#include "app/connections.h"
#include "net/visitor_address.h"

namespace gabbleton {

// A whole document, small as it goes to abusers: a browser shown it still
// gets a title, a language and a page that fits a phone and a dark screen.
// The system's colours are named outright, so that a checker sees the page
// as a dark screen shows it.
constexpr std::string_view BannedPage =
    "<!DOCTYPE html>\r\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<meta name=\"color-scheme\" content=\"light dark\">"
    "<style>html{background:Canvas;color:CanvasText}</style>"
    "<title>Not admitted</title></head>\r\n"
    "<body><main><h1>Not admitted</h1>\r\n"
    "<p>Your address is not admitted to this server.</p></main></body></html>\r\n";

std::string BannedAnswer(Server& server) {
  return FramedResponse(StatusHeaderPrefix(server, "HTTP/1.0 403 Forbidden\r\n"), BannedPage);
}

bool RefuseBannedVisitor(Server& server, int slot) {
  if (server.settings.Banned.empty() || server.settings.TrustedProxy.empty()) return false;
  const std::string visitor = VisitorAddress(server, slot);
  if (!IsBanned(server.settings, visitor)) return false;
  ++server.state.RefusedBanned;
  // The answer's completion frees the slot, as any answer's does.
  if (server.sockets.MayAnswerRefusal(visitor)) {
    SendResponse(server, BannedAnswer(server), slot);
  } else {
    CloseConnection(server, slot);
  }
  return true;
}

}  // namespace gabbleton
