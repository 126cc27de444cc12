// The TrustedProxy setting: the peers whose X-Forwarded-For header is
// believed, and which the per-address limit leaves alone.
#pragma once

#include <string_view>

#include "server/state.h"  // upward: the TrustedProxy setting lives in the settings record

namespace gabbleton {

// Whether the address is one of the setting's comma-separated addresses
// (blanks around each are ignored). Always false while the setting is empty.
bool IsTrustedProxy(const ServerSettings& settings, std::string_view address);

}  // namespace gabbleton
