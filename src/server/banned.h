// The [Banned] addresses: connections from them are closed at once, without
// an answer and without being counted.
#pragma once

#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

bool IsBanned(const ServerSettings& settings, std::string_view address);

// Adds or removes an address; false when there was nothing to change.
bool BanAddress(ServerSettings& settings, std::string_view address);
bool UnbanAddress(ServerSettings& settings, std::string_view address);

// Run on a connection just accepted, before it counts: throws Failure when
// its peer is banned, so the caller closes it unanswered.
void RefuseBannedPeer(Server& server, int slot);

// Run on a complete request: behind a trusted proxy the visitor is the last
// address of X-Forwarded-For; throws Failure when that address is banned.
void RefuseBannedForwarded(Server& server, int slot, std::string_view request);

// The last address of a request's X-Forwarded-For header; empty without one.
std::string LastForwardedAddress(std::string_view request);

}  // namespace gabbleton
