// The net room, the ground floor: libuv sockets, addresses, bans by network; no forums.
//
// Visitor addresses as the server keeps and compares them: one text per
// address, whatever form it was written in, so that a ban, a proxy entry and
// a peer's address match when they name the same host.
#pragma once

#include <array>
#include <cstdint>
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

// An address or a network in binary: IPv4 in the first 4 bytes with a
// length of 0..32 bits, IPv6 in all 16 with 0..128. An address is a network
// of the whole length.
struct Network {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> bytes{};
  int length = 0;
};

// The address a visitor's text names, in any form CanonicalAddress reads
// (an IPv4-mapped IPv6 address is its IPv4 address); nothing otherwise.
std::optional<Network> AddressBits(std::string_view text);

// Why a text is not a ban.
enum class BanFault : std::uint8_t { None, NotAnAddress, NotANetwork, LengthOutOfRange, HostBitsSet };

// A ban as it is kept and compared: an address in its canonical form, or a
// network written "address/length" with the address as inet_ntop writes it
// and every bit past the length zero ("203.0.113.0/24", "2001:db8::/64").
// A length that takes the whole address (/32, /128) is the address itself,
// and an IPv4-mapped network of /96 or more is its IPv4 network, so each
// ban has one text. Bits set past the length are a fault, not cleared:
// "203.0.113.7/24" may be a slip for the address as well as for its network.
struct BanReading {
  BanFault fault = BanFault::None;
  std::string text;  // the ban; with HostBitsSet, the network the text lies in
  Network network;   // the ban in binary, when there is no fault
};
BanReading ReadBan(std::string_view text);

// What is wrong with a text that is no ban, to be followed by the text:
// "not an IPv4 or IPv6 address", "host bits set (the network is 10.0.0.0/8)".
std::string BanFaultWords(const BanReading& reading);

}  // namespace gabbleton
