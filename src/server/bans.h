// The [Banned] setting read and changed: the list lives in the settings
// record, and the forums, the history and the operator's commands change or
// consult it, so these sit with the records rather than with dispatch.
#pragma once

#include <string_view>

#include "server/state.h"

namespace gabbleton {

// Whether the address, in any form CanonicalAddress reads, is banned, by
// itself or within a banned network.
bool IsBanned(const ServerSettings& settings, std::string_view address);

// Adds or removes a ban, an address or a network, given in its canonical
// form (ReadBan); false when there was nothing to change.
bool BanAddress(ServerSettings& settings, std::string_view address);
bool UnbanAddress(ServerSettings& settings, std::string_view address);

}  // namespace gabbleton
