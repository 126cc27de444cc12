#include "server/banned.h"

#include <algorithm>

#include "server/address_text.h"
#include "server/connections.h"
#include "server/visitor_address.h"

namespace gabbleton {

bool IsBanned(const ServerSettings& settings, std::string_view address) {
  if (address.empty()) return false;
  const std::optional<std::string> canonical = CanonicalAddress(address);
  const std::string_view wanted = canonical ? std::string_view(*canonical) : address;
  return std::find(settings.Banned.begin(), settings.Banned.end(), wanted) !=
         settings.Banned.end();
}

bool BanAddress(ServerSettings& settings, std::string_view address) {
  if (address.empty() || IsBanned(settings, address)) return false;
  settings.Banned.emplace_back(address);
  return true;
}

bool UnbanAddress(ServerSettings& settings, std::string_view address) {
  const auto it = std::find(settings.Banned.begin(), settings.Banned.end(), address);
  if (it == settings.Banned.end()) return false;
  settings.Banned.erase(it);
  return true;
}

std::string BannedAnswer(Server& server) {
  return FramedResponse(StatusHeaderPrefix(server, "HTTP/1.0 403 Forbidden\r\n"),
                        "<p>Your address is not admitted to this server.</p>\r\n");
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
