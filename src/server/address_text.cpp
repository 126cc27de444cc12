#include "server/address_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace gabbleton {

std::optional<std::string> CanonicalAddress(std::string_view text) {
  // The longest IPv6 text, an IPv4 tail included, is 45 characters.
  // inet_pton reads up to a NUL, which must not end the text early.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string given(text);
  char written[INET6_ADDRSTRLEN] = {};
  in_addr four{};
  if (inet_pton(AF_INET, given.c_str(), &four) == 1) {
    inet_ntop(AF_INET, &four, written, sizeof(written));
    return std::string(written);
  }
  in6_addr six{};
  if (inet_pton(AF_INET6, given.c_str(), &six) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&six)) {
    std::memcpy(&four, &six.s6_addr[12], sizeof(four));
    inet_ntop(AF_INET, &four, written, sizeof(written));
  } else {
    inet_ntop(AF_INET6, &six, written, sizeof(written));
  }
  return std::string(written);
}

std::string NetworkOf(std::string_view address) {
  if (address.find(':') == std::string_view::npos || address.size() >= INET6_ADDRSTRLEN) {
    return std::string(address);
  }
  const std::string given(address);
  in6_addr six{};
  if (inet_pton(AF_INET6, given.c_str(), &six) != 1) return given;
  std::memset(&six.s6_addr[8], 0, 8);
  char written[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &six, written, sizeof(written));
  return std::string(written) + "/64";
}

std::string LinkHost(const std::string& address) {
  if (address.find(':') == std::string::npos) return address;
  return "[" + address + "]";
}

}  // namespace gabbleton
