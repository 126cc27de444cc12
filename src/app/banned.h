// The app room, the top floor under the front ends: dispatch, start-up, the tick, reload.
//
// The [Banned] addresses and networks: a banned peer is turned away before
// it takes a slot, uncounted, with a short 403 page that says it is not
// admitted (a few times a second per network at most; beyond that closed
// unanswered).
#pragma once

#include <string>
#include <string_view>

#include "server/bans.h"
#include "server/server.h"

namespace gabbleton {

// What a banned visitor is told: the usual header lines under a 403 status.
std::string BannedAnswer(Server& server);

// Run on a complete request: behind a trusted proxy the visitor is the last
// address of X-Forwarded-For. When that address is banned the slot is
// answered with BannedAnswer, or closed unanswered once the address has had
// its few answers this second, and true is returned: the request goes no
// further. (A banned peer itself is turned away before it takes a slot.)
bool RefuseBannedVisitor(Server& server, int slot);

}  // namespace gabbleton
