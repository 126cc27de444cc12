/*
 * Walks the comma-separated setting entry by entry, comparing each in canonical form with a peer
 * address that must already be canonical.
 */
#include "net/trusted_proxy.h"

#include <optional>
#include <string>

#include "common/trim.h"
#include "net/address_text.h"

namespace gabbleton {

bool IsTrustedProxy(const ServerSettings& settings, std::string_view address) {
  if (address.empty()) return false;
  std::string_view list = settings.TrustedProxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = TrimSpaces(list.substr(0, comma));
    // Peers' addresses are in canonical form: "::ffff:10.0.0.1" is 10.0.0.1.
    const std::optional<std::string> canonical = CanonicalAddress(entry);
    // An entry that cannot be read as an address is compared as written.
    if ((canonical ? std::string_view(*canonical) : entry) == address) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace gabbleton
