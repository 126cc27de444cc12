// Who a visitor is, as far as addresses go. Behind a reverse proxy every
// connection comes from the proxy; the TrustedProxy setting names the proxies
// whose X-Forwarded-For header tells the visitor's own address.
#pragma once

#include <string>
#include <string_view>

#include "server/server.h"  // upward: a visitor is found from the slot and the settings

namespace gabbleton {

// The last address of the request's X-Forwarded-For header (the one the
// nearest proxy added), in CanonicalAddress form; empty when the header is
// missing, empty, or its last entry is not an IP address.
std::string ForwardedAddress(std::string_view request);

// The remote address of slot `slot`: the forwarded address when the peer is
// a trusted proxy and the request names one, otherwise the peer's.
std::string VisitorAddress(Server& server, int slot);

// The remote host name of slot `slot`, with the same substitution.
std::string VisitorHostName(Server& server, int slot);

}  // namespace gabbleton
