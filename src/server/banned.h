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

// Run on a complete request: behind a trusted proxy the visitor is the last
// address of X-Forwarded-For; throws Failure when that address is banned, so
// the caller closes the connection unanswered. (A banned peer itself is
// refused before it takes a slot.)
void RefuseBannedVisitor(Server& server, int slot);

}  // namespace gabbleton
