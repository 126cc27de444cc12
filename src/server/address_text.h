// Visitor addresses as the server keeps and compares them: one text per
// address, whatever form it was written in, so that a ban, a proxy entry and
// a peer's address match when they name the same host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gabbleton {

// The canonical text of an IPv4 or IPv6 address: an IPv4 address as the
// system's inet_pton reads it (four decimal parts, no leading zeros), an
// IPv6 address as inet_ntop writes it ("::0:1" is "::1"), and an IPv4-mapped
// IPv6 address ("::ffff:a.b.c.d") as its IPv4 address. Nothing for any other
// text, blanks included.
std::optional<std::string> CanonicalAddress(std::string_view text);

// The network a per-address rule counts an address by: an IPv4 address is
// its own, an IPv6 address is its /64, written "2001:db8:1:2::/64" (one host
// is given a whole /64, so counting its addresses one by one would void
// every share). Takes a canonical address; any other text is returned as it
// stands.
std::string NetworkOf(std::string_view address);

// The form an address takes in a link: IPv6 in brackets.
std::string LinkHost(const std::string& address);

}  // namespace gabbleton
