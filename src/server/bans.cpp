#include "server/bans.h"

namespace gabbleton {

bool IsBanned(const ServerSettings& settings, std::string_view address) {
  return settings.Banned.Covers(address);
}

bool BanAddress(ServerSettings& settings, std::string_view address) {
  return settings.Banned.Add(address);
}

bool UnbanAddress(ServerSettings& settings, std::string_view address) {
  return settings.Banned.Remove(address);
}

}  // namespace gabbleton
