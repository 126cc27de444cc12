#include "config/listen_settings.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/text_forms.h"
#include "common/trim.h"
#include "config/settings_file.h"
#include "net/address_text.h"

namespace gabbleton {

int ListeningPort(const std::string& portText) {
  // Blanks around the number are allowed, as a typed box has them, and so
  // are leading zeros, as the number is read; anything else would silently
  // become another port (a wrap past 65535, a random port for letters), so
  // it stops the start instead.
  std::string_view number = TrimSpaces(portText);
  const bool digitsOnly =
      !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
  while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
  if (!digitsOnly || number.size() > 5 || std::stoi(std::string(number)) > 65535) {
    throw Failure("PortNumber \"" + portText + "\" in " + SettingsFileName +
                  " is not a port number: it must be a whole number from 0 to 65535.");
  }
  return std::stoi(std::string(number));
}

std::vector<std::string> ListenAddresses(const std::string& setting) {
  std::vector<std::string> addresses;
  std::string_view list = setting;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view entry = TrimSpaces(list.substr(0, comma));
    const std::optional<std::string> address = CanonicalAddress(entry);
    if (!address) {
      throw Failure("ListenAddress \"" + setting + "\" in " + SettingsFileName + ": \"" +
                    std::string(entry) +
                    "\" is not an IPv4 or IPv6 address (for example 127.0.0.1, ::1, or :: "
                    "for every address of both families).");
    }
    if (std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
      addresses.push_back(*address);
    }
    if (comma == std::string_view::npos) return addresses;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace gabbleton
