// Storing a participant's message in conversation mode: into the store, the
// history file, and every stream of its forum that may see it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// Stores a message of the participant in `slot`; `Index` is the connection
// that brought it (0 for the server's own doing, such as a closed tab's
// leaving). A private message names its recipient. False when the history
// file did not take it: it is then neither stored nor sent to any stream.
bool StoreParticipantMessage(Server& server, std::int16_t Index, std::int16_t forum,
                             std::int16_t slot, std::string_view text, MessageKind kind,
                             const Participant* recipient = nullptr, std::string_view iconUrl = {},
                             std::string_view xprivate = {});

// The same for a post answered on connection `Index`, whose commit may wait
// for the end of its turn of the loop (KeepNewestMessageInTurn): `refused`
// then answers the poster if that commit fails.
bool StorePostInTurn(Server& server, std::int16_t Index, std::int16_t forum, std::int16_t slot,
                     std::string_view text, MessageKind kind, const Participant* recipient,
                     std::string_view iconUrl, std::string_view xprivate,
                     std::function<void()> refused);

}  // namespace gabbleton
