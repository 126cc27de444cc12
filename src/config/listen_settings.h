// The config room: the settings file, the checks of its values, the page templates.
//
// The listener's settings read: PortNumber and ListenAddress. Start-up uses
// them to listen and the settings check to refuse a value before it is kept,
// so they belong to the settings rather than to start-up.
#pragma once

#include <string>
#include <vector>

namespace gabbleton {

// The port the PortNumber text names; throws Failure, with a message for the
// operator, when it is not a whole number from 0 to 65535.
int ListeningPort(const std::string& portText);

// The addresses the ListenAddress setting names, comma-separated, each in
// CanonicalAddress form and named once; throws Failure, with a message for
// the operator, when one of them is not an IPv4 or IPv6 address.
std::vector<std::string> ListenAddresses(const std::string& setting);

}  // namespace gabbleton
