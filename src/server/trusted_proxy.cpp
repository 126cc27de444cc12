#include "server/trusted_proxy.h"

#include "common/trim.h"

namespace gabbleton {

bool IsTrustedProxy(const ServerSettings& settings, std::string_view address) {
  if (address.empty()) return false;
  std::string_view list = settings.TrustedProxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = list.substr(0, comma);
    if (TrimSpaces(entry) == address) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace gabbleton
