#include "net/address_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace gabbleton {

namespace {

// The longest IPv6 text, an IPv4 tail included, is 45 characters.
// inet_pton reads up to a NUL, which must not end the text early.
bool MayBeAddress(std::string_view text) {
  return !text.empty() && text.size() < INET6_ADDRSTRLEN && text.find('\0') == std::string_view::npos;
}

// An address in the family it is written in: an IPv4-mapped one stays IPv6.
std::optional<Network> WrittenAddress(std::string_view text) {
  if (!MayBeAddress(text)) return std::nullopt;
  // Looked up at every accept: the text is copied for inet_pton's NUL
  // without taking memory.
  char given[INET6_ADDRSTRLEN] = {};
  text.copy(given, text.size());
  Network address;
  if (inet_pton(AF_INET, given, address.bytes.data()) == 1) {
    address.length = 32;
    return address;
  }
  if (inet_pton(AF_INET6, given, address.bytes.data()) != 1) return std::nullopt;
  address.ipv6 = true;
  address.length = 128;
  return address;
}

// ::ffff:a.b.c.d
bool IsMapped(const Network& network) {
  const auto& b = network.bytes;
  return network.ipv6 && std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
         b[10] == 0xff && b[11] == 0xff;
}

// The IPv4 network an IPv4-mapped one of /96 or more stands for.
Network Unmapped(const Network& mapped) {
  Network four;
  std::memcpy(four.bytes.data(), &mapped.bytes[12], 4);
  four.length = mapped.length - 96;
  return four;
}

int FullLength(const Network& network) { return network.ipv6 ? 128 : 32; }

std::string AddressPart(const Network& network) {
  char written[INET6_ADDRSTRLEN] = {};
  inet_ntop(network.ipv6 ? AF_INET6 : AF_INET, network.bytes.data(), written, sizeof(written));
  return written;
}

// A whole-length network is written as its address alone.
std::string NetworkText(const Network& network) {
  if (network.length == FullLength(network)) return AddressPart(network);
  return AddressPart(network) + "/" + std::to_string(network.length);
}

// Clears the bits past the length; true when any was set.
bool ClearHostBits(Network& network) {
  bool hadHostBits = false;
  const int bytes = FullLength(network) / 8;
  for (int i = 0; i < bytes; ++i) {
    const int kept = std::clamp(network.length - 8 * i, 0, 8);
    const auto mask = static_cast<std::uint8_t>(0xFF00 >> kept);
    std::uint8_t& byte = network.bytes[static_cast<std::size_t>(i)];
    if ((byte & ~mask & 0xFF) != 0) hadHostBits = true;
    byte &= mask;
  }
  return hadHostBits;
}

// A length as people write it: decimal digits, no sign, no leading zero.
std::optional<int> PrefixLength(std::string_view digits) {
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  int length = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + (c - '0');
  }
  return length;
}

}  // namespace

std::optional<std::string> CanonicalAddress(std::string_view text) {
  const std::optional<Network> address = AddressBits(text);
  if (!address) return std::nullopt;
  return AddressPart(*address);
}

std::optional<Network> AddressBits(std::string_view text) {
  std::optional<Network> address = WrittenAddress(text);
  if (address && IsMapped(*address)) address = Unmapped(*address);
  return address;
}

BanReading ReadBan(std::string_view text) {
  BanReading reading;
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    const std::optional<Network> address = AddressBits(text);
    if (!address) {
      reading.fault = BanFault::NotAnAddress;
      return reading;
    }
    reading.network = *address;
    reading.text = NetworkText(*address);
    return reading;
  }
  const std::optional<Network> address = WrittenAddress(text.substr(0, slash));
  const std::optional<int> length = PrefixLength(text.substr(slash + 1));
  if (!address || !length) {
    reading.fault = BanFault::NotANetwork;
    return reading;
  }
  Network network = *address;
  if (*length > FullLength(network)) {
    reading.fault = BanFault::LengthOutOfRange;
    reading.network.ipv6 = network.ipv6;
    return reading;
  }
  network.length = *length;
  const bool hostBits = ClearHostBits(network);
  if (IsMapped(network) && network.length >= 96) network = Unmapped(network);
  reading.text = NetworkText(network);
  if (hostBits) {
    reading.fault = BanFault::HostBitsSet;
  } else {
    reading.network = network;
  }
  return reading;
}

std::string BanFaultWords(const BanReading& reading) {
  switch (reading.fault) {
    case BanFault::None: return {};
    case BanFault::NotAnAddress: return "not an IPv4 or IPv6 address";
    case BanFault::NotANetwork: return "not an IPv4 or IPv6 address, nor a network written address/length";
    case BanFault::LengthOutOfRange:
      return reading.network.ipv6 ? "prefix length past 128, the bits of an IPv6 address"
                                  : "prefix length past 32, the bits of an IPv4 address";
    case BanFault::HostBitsSet: return "host bits set (the network is " + reading.text + ")";
  }
  return {};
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
