#include "server/banned.h"

#include <algorithm>

#include "server/visitor_address.h"

namespace gabbleton {

bool IsBanned(const ServerSettings& settings, std::string_view address) {
  if (address.empty()) return false;
  return std::find(settings.Banned.begin(), settings.Banned.end(), address) !=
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

void RefuseBannedVisitor(Server& server, int slot) {
  if (server.settings.Banned.empty() || server.settings.TrustedProxy.empty()) return;
  if (IsBanned(server.settings, VisitorAddress(server, slot))) throw Failure("banned address");
}

}  // namespace gabbleton
