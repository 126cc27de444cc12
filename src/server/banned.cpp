#include "server/banned.h"

#include <algorithm>

#include "server/trusted_proxy.h"

namespace gabbleton {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsIgnoringCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (Lower(text[i]) != lowerPrefix[i]) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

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

void RefuseBannedPeer(Server& server, int slot) {
  // An empty list costs no address look-up.
  if (server.settings.Banned.empty()) return;
  if (IsBanned(server.settings, server.sockets.RemoteAddress(slot))) throw Failure("banned address");
}

void RefuseBannedForwarded(Server& server, int slot, std::string_view request) {
  if (server.settings.Banned.empty() || server.settings.TrustedProxy.empty()) return;
  if (!IsTrustedProxy(server.settings, server.sockets.RemoteAddress(slot))) return;
  if (IsBanned(server.settings, LastForwardedAddress(request))) throw Failure("banned address");
}

std::string LastForwardedAddress(std::string_view request) {
  // Header lines only: the body may carry anything.
  const std::size_t end = request.find("\r\n\r\n");
  std::string_view headers = request.substr(0, end);
  std::string_view found;
  while (!headers.empty()) {
    const std::size_t lineEnd = headers.find("\r\n");
    const std::string_view line = headers.substr(0, lineEnd);
    // A proxy that appends sends the header once; were there several, the last one counts.
    if (StartsIgnoringCase(line, "x-forwarded-for:")) found = line.substr(16);
    if (lineEnd == std::string_view::npos) break;
    headers.remove_prefix(lineEnd + 2);
  }
  const std::size_t comma = found.rfind(',');
  if (comma != std::string_view::npos) found.remove_prefix(comma + 1);
  return std::string(TrimBlanks(found));
}

}  // namespace gabbleton
