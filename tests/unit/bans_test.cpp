// Bans as addresses and networks: the one text each ban is kept in, which
// visitors a ban takes in, the index following every change of the list,
// the [Banned] section, and the per-address share counted by network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/banned.h"
#include "config/settings_file.h"
#include "fakes.h"
#include "history/history.h"
#include "history/sqlite_history.h"
#include "net/address_text.h"
#include "net/ban_list.h"
#include "net/uv_sockets.h"
#include "scoped_directory.h"
#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

TEST(ReadBan, OneTextPerBanAndHostBitsRefused) {
  struct Case {
    std::string given;
    BanFault fault;
    std::string text;  // the ban, or with HostBitsSet the network meant
  };
  const Case cases[] = {
      // Networks, written as inet_ntop writes their address.
      {"203.0.113.0/24", BanFault::None, "203.0.113.0/24"},
      {"10.0.0.0/8", BanFault::None, "10.0.0.0/8"},
      {"0.0.0.0/0", BanFault::None, "0.0.0.0/0"},
      {"203.0.113.128/25", BanFault::None, "203.0.113.128/25"},
      {"203.0.113.9/31", BanFault::HostBitsSet, "203.0.113.8/31"},
      {"2001:db8::/64", BanFault::None, "2001:db8::/64"},
      {"2001:DB8:0:0::/64", BanFault::None, "2001:db8::/64"},
      {"2001:db8:1:2::/63", BanFault::None, "2001:db8:1:2::/63"},
      {"2001:db8:1:3::/63", BanFault::HostBitsSet, "2001:db8:1:2::/63"},
      {"::/0", BanFault::None, "::/0"},
      {"fe80::/10", BanFault::None, "fe80::/10"},
      {"2001:db8::8000:0:0:0/65", BanFault::None, "2001:db8:0:0:8000::/65"},
      // A whole-length network is its address, written as before.
      {"203.0.113.9", BanFault::None, "203.0.113.9"},
      {"203.0.113.9/32", BanFault::None, "203.0.113.9"},
      {"2001:db8::7/128", BanFault::None, "2001:db8::7"},
      {"::0:1", BanFault::None, "::1"},
      // IPv4-mapped: /96 and more is the IPv4 network; less cannot be
      // written without host bits, as its ffff lies past the length.
      {"::ffff:203.0.113.0/120", BanFault::None, "203.0.113.0/24"},
      {"::ffff:203.0.113.9/128", BanFault::None, "203.0.113.9"},
      {"::ffff:0.0.0.0/96", BanFault::None, "0.0.0.0/0"},
      {"::FFFF:cb00:7100/120", BanFault::None, "203.0.113.0/24"},
      {"::ffff:203.0.113.9", BanFault::None, "203.0.113.9"},
      {"::ffff:203.0.113.9/120", BanFault::HostBitsSet, "203.0.113.0/24"},
      {"::ffff:0.0.0.0/95", BanFault::HostBitsSet, "::fffe:0:0/95"},
      {"::/96", BanFault::None, "::/96"},
      // Host bits set: refused, with the network they lie in.
      {"203.0.113.7/24", BanFault::HostBitsSet, "203.0.113.0/24"},
      {"10.1.0.0/8", BanFault::HostBitsSet, "10.0.0.0/8"},
      {"0.0.0.1/0", BanFault::HostBitsSet, "0.0.0.0/0"},
      {"2001:db8::1/64", BanFault::HostBitsSet, "2001:db8::/64"},
      {"::1/0", BanFault::HostBitsSet, "::/0"},
      // Lengths past the family's bits.
      {"10.0.0.0/33", BanFault::LengthOutOfRange, ""},
      {"2001:db8::/129", BanFault::LengthOutOfRange, ""},
      {"::ffff:10.0.0.0/129", BanFault::LengthOutOfRange, ""},
      // Not a network as written.
      {"10.0.0.0/", BanFault::NotANetwork, ""},
      {"/8", BanFault::NotANetwork, ""},
      {"10.0.0.0/08", BanFault::NotANetwork, ""},
      {"10.0.0.0/+8", BanFault::NotANetwork, ""},
      {"10.0.0.0/-1", BanFault::NotANetwork, ""},
      {"10.0.0.0/ 8", BanFault::NotANetwork, ""},
      {"10.0.0.0 /8", BanFault::NotANetwork, ""},
      {"10.0.0.0/8/8", BanFault::NotANetwork, ""},
      {"10.0.0.0/1000", BanFault::NotANetwork, ""},
      {"10.0.0/8", BanFault::NotANetwork, ""},
      {"127.0.0.011/32", BanFault::NotANetwork, ""},
      {"example.org/24", BanFault::NotANetwork, ""},
      {"[2001:db8::]/64", BanFault::NotANetwork, ""},
      {"2001:db8::/64 ", BanFault::NotANetwork, ""},
      {std::string("10.0.0.0/8\0", 11), BanFault::NotANetwork, ""},
      // Not an address.
      {"127.0.0.011", BanFault::NotAnAddress, ""},
      {"example.org", BanFault::NotAnAddress, ""},
      {"", BanFault::NotAnAddress, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.given + "\"");
    const BanReading reading = ReadBan(c.given);
    EXPECT_EQ(reading.fault, c.fault);
    EXPECT_EQ(reading.text, c.text);
    // A ban read again is itself.
    if (c.fault == BanFault::None) {
      EXPECT_EQ(ReadBan(reading.text).text, reading.text);
    }
  }
}

TEST(ReadBan, TheFaultInWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.org", "not an IPv4 or IPv6 address"},
      {"10.0.0.0/x", "not an IPv4 or IPv6 address, nor a network written address/length"},
      {"10.0.0.0/33", "prefix length past 32, the bits of an IPv4 address"},
      {"::/200", "prefix length past 128, the bits of an IPv6 address"},
      {"203.0.113.7/24", "host bits set (the network is 203.0.113.0/24)"},
      {"203.0.113.0/24", ""},
  };
  for (const auto& [given, words] : cases) EXPECT_EQ(BanFaultWords(ReadBan(given)), words) << given;
}

TEST(BanList, ANetworkTakesInItsAddressesAndNoOthers) {
  const BanList banned{"203.0.113.0/24", "2001:db8:1:2::/64", "198.51.100.7", "2001:db8::7",
                       "192.0.2.128/25"};
  struct Case {
    const char* address;
    bool banned;
  };
  const Case cases[] = {
      {"203.0.113.0", true},        {"203.0.113.255", true},      {"203.0.113.77", true},
      {"203.0.112.255", false},     {"203.0.114.0", false},       {"::ffff:203.0.113.5", true},
      {"::ffff:203.0.114.5", false}, {"2001:db8:1:2::", true},     {"2001:db8:1:2::1", true},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", true},                  {"2001:DB8:1:2:0:0:0:9", true},
      {"2001:db8:1:1:ffff:ffff:ffff:ffff", false},                 {"2001:db8:1:3::", false},
      {"198.51.100.7", true},       {"198.51.100.6", false},      {"198.51.100.8", false},
      {"2001:db8::7", true},        {"2001:db8::6", false},       {"2001:db8::8", false},
      {"192.0.2.128", true},        {"192.0.2.255", true},        {"192.0.2.127", false},
      // An IPv4 network holds no IPv6 address, and the other way round.
      {"::cb00:7105", false},       {"203.0.113.0.1", false},     {"", false},
      {"not an address", false},
  };
  for (const Case& c : cases) EXPECT_EQ(banned.Covers(c.address), c.banned) << c.address;
}

TEST(BanList, TheWholeNetworkOfEachFamily) {
  const BanList four{"0.0.0.0/0"};
  EXPECT_TRUE(four.Covers("0.0.0.0"));
  EXPECT_TRUE(four.Covers("255.255.255.255"));
  EXPECT_TRUE(four.Covers("::ffff:10.0.0.1"));
  EXPECT_FALSE(four.Covers("::1"));
  const BanList six{"::/0"};
  EXPECT_TRUE(six.Covers("::"));
  EXPECT_TRUE(six.Covers("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
  EXPECT_TRUE(six.Covers("2001:db8::1"));
  EXPECT_FALSE(six.Covers("10.0.0.1"));
  EXPECT_FALSE(six.Covers("::ffff:10.0.0.1"));
}

// Nested and neighbouring bans: each change of the list, whichever way it is
// made, is what the next lookup sees.
TEST(BanList, TheIndexFollowsEveryChange) {
  BanList banned;
  EXPECT_FALSE(banned.Covers("10.1.2.3"));
  EXPECT_TRUE(banned.Add("10.1.0.0/16"));
  EXPECT_TRUE(banned.Covers("10.1.2.3"));
  EXPECT_TRUE(banned.Add("10.0.0.0/8"));
  EXPECT_FALSE(banned.Add("10.0.0.0/8"));
  EXPECT_FALSE(banned.Add("::ffff:10.0.0.0/104"));  // the same network
  EXPECT_FALSE(banned.Add("10.0.0.1/8"));           // host bits: no ban
  EXPECT_TRUE(banned.Add("11.0.0.0/8"));
  EXPECT_TRUE(banned.Covers("10.200.0.1"));
  EXPECT_TRUE(banned.Covers("11.255.255.255"));
  EXPECT_EQ(banned, (std::vector<std::string>{"10.1.0.0/16", "10.0.0.0/8", "11.0.0.0/8"}));

  // Taking the wider network away leaves the one inside it.
  EXPECT_TRUE(banned.Remove("10.0.0.0/8"));
  EXPECT_FALSE(banned.Remove("10.0.0.0/8"));
  EXPECT_FALSE(banned.Covers("10.200.0.1"));
  EXPECT_TRUE(banned.Covers("10.1.2.3"));
  EXPECT_TRUE(banned.Covers("11.0.0.1"));

  // A copy keeps its own list and index.
  BanList copy = banned;
  EXPECT_TRUE(copy.Remove("::ffff:10.1.0.0/112"));
  EXPECT_FALSE(copy.Covers("10.1.2.3"));
  EXPECT_TRUE(banned.Covers("10.1.2.3"));
  copy = banned;
  EXPECT_TRUE(copy.Covers("10.1.2.3"));

  banned.clear();
  EXPECT_TRUE(banned.empty());
  EXPECT_FALSE(banned.Covers("11.0.0.1"));
  banned = {"2001:db8::/32", "not a ban", "2001:db8::/32"};
  EXPECT_EQ(banned, (std::vector<std::string>{"2001:db8::/32"}));
  EXPECT_TRUE(banned.Covers("2001:db8:ffff::1"));
  EXPECT_TRUE(banned.Lists("2001:DB8::/32"));
  EXPECT_FALSE(banned.Lists("2001:db8::1"));
}

TEST(BanList, TheWiderBanThatHoldsABan) {
  const BanList banned{"203.0.113.0/24", "203.0.113.9", "2001:db8::/32", "2001:db8:1::/48", "0.0.0.0/1"};
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.9", "203.0.113.0/24"},      {"203.0.113.128/25", "203.0.113.0/24"},
      {"203.0.113.0/24", ""},                 {"203.0.112.0/23", ""},
      {"2001:db8:1::/48", "2001:db8::/32"},   {"2001:db8:1:2::5", "2001:db8::/32"},
      {"2001:db9::1", ""},                    {"10.0.0.1", "0.0.0.0/1"},
      {"128.0.0.1", ""},                      {"::ffff:10.0.0.1", "0.0.0.0/1"},
      {"not a ban", ""},
  };
  for (const auto& [ban, wider] : cases) EXPECT_EQ(banned.WiderBan(ban), wider) << ban;
}

// The reference: every ban looked at in turn.
bool CoveredByAny(const std::vector<Network>& bans, const Network& address) {
  for (const Network& ban : bans) {
    if (ban.ipv6 != address.ipv6) continue;
    const auto whole = static_cast<std::size_t>(ban.length / 8);
    if (!std::equal(ban.bytes.begin(), ban.bytes.begin() + static_cast<std::ptrdiff_t>(whole),
                    address.bytes.begin())) {
      continue;
    }
    const int rest = ban.length % 8;
    if (rest == 0 || ((ban.bytes[whole] ^ address.bytes[whole]) >> (8 - rest)) == 0) return true;
  }
  return false;
}

std::string AddressText(const Network& address) {
  std::string text;
  if (!address.ipv6) {
    for (int i = 0; i < 4; ++i) text += (i ? "." : "") + std::to_string(address.bytes[static_cast<std::size_t>(i)]);
    return text;
  }
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i > 0 && i % 2 == 0) text += ':';
    text += digits[address.bytes[i] >> 4];
    text += digits[address.bytes[i] & 15];
  }
  return text;
}

// Ten thousand bans of mixed lengths in both families, many nested: the
// index answers as looking at every ban would, for addresses at the edges
// of bans and anywhere else.
TEST(BanList, ALongListAnswersAsLookingAtEveryBanWould) {
  std::mt19937 random(20240611);
  const auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
  BanList banned;
  std::vector<Network> bans;
  // IPv6 within 2001::/16, so that its bans fall into each other too.
  const auto randomAddress = [&](bool ipv6) {
    Network address;
    address.ipv6 = ipv6;
    address.length = ipv6 ? 128 : 32;
    for (std::size_t i = 0; i < (ipv6 ? 16u : 4u); ++i) address.bytes[i] = byte();
    if (ipv6) address.bytes[0] = 0x20, address.bytes[1] = 0x01;
    return address;
  };
  // A fifth single addresses, the rest networks of /12 to /31 and /32 to /127.
  while (bans.size() < 10000) {
    const bool ipv6 = random() % 2 == 0;
    Network ban = randomAddress(ipv6);
    const int full = ipv6 ? 128 : 32;
    const int shortest = ipv6 ? 32 : 12;
    ban.length = random() % 5 == 0 ? full : shortest + static_cast<int>(random() % static_cast<unsigned>(full - shortest));
    // Clear the host bits, as a ban is written.
    for (int bit = ban.length; bit < full; ++bit) {
      ban.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(1u << (7 - bit % 8)));
    }
    const std::string text = AddressText(ban) + "/" + std::to_string(ban.length);
    ASSERT_EQ(ReadBan(text).fault, BanFault::None) << text;
    if (banned.Add(text)) bans.push_back(ban);
  }
  int covered = 0;
  constexpr int Probes = 8000;
  for (int i = 0; i < Probes; ++i) {
    Network probe = randomAddress(i % 2 == 0);
    if (i % 4 >= 2) {
      // Just inside or just outside a ban: its first or last address, or one past.
      const Network& ban = bans[random() % bans.size()];
      probe = ban;
      probe.length = ban.ipv6 ? 128 : 32;
      const bool last = random() % 2 == 0;
      for (int bit = ban.length; bit < probe.length; ++bit) {
        const auto at = static_cast<std::size_t>(bit / 8);
        const auto mask = static_cast<std::uint8_t>(1u << (7 - bit % 8));
        probe.bytes[at] = static_cast<std::uint8_t>(last ? probe.bytes[at] | mask : probe.bytes[at] & ~mask);
      }
      if (random() % 2 == 0) {
        // One step past the ban's edge, carrying through the bytes.
        for (std::size_t at = ban.ipv6 ? 15 : 3;; --at) {
          probe.bytes[at] = static_cast<std::uint8_t>(last ? probe.bytes[at] + 1 : probe.bytes[at] - 1);
          if (probe.bytes[at] != (last ? 0 : 0xFF) || at == 0) break;
        }
      }
    }
    const bool expected = CoveredByAny(bans, probe);
    covered += expected ? 1 : 0;
    ASSERT_EQ(banned.Covers(AddressText(probe)), expected) << AddressText(probe);
  }
  // Both answers came up often enough to tell.
  EXPECT_GT(covered, Probes / 8);
  EXPECT_LT(covered, Probes * 7 / 8);
}

// What the history file and ctl pass to the ban procedures.
TEST(BanAddress, AddsAndRemovesEitherForm) {
  ServerSettings settings;
  EXPECT_TRUE(BanAddress(settings, "203.0.113.0/24"));
  EXPECT_FALSE(BanAddress(settings, "203.0.113.0/24"));
  EXPECT_FALSE(BanAddress(settings, "203.0.113.1/24"));
  EXPECT_TRUE(BanAddress(settings, "203.0.113.9"));  // listed by itself, though held already
  EXPECT_TRUE(IsBanned(settings, "203.0.113.200"));
  EXPECT_TRUE(UnbanAddress(settings, "203.0.113.0/24"));
  EXPECT_FALSE(IsBanned(settings, "203.0.113.200"));
  EXPECT_TRUE(IsBanned(settings, "203.0.113.9"));
  EXPECT_FALSE(UnbanAddress(settings, "203.0.113.0/24"));
  EXPECT_EQ(settings.Banned, (std::vector<std::string>{"203.0.113.9"}));
}

// [Banned] takes networks in any form that reads as one, kept canonical;
// one with host bits set, or a length past its family's, is left out and
// named on stderr; what Save writes loads back the same.
TEST(BannedSection, NetworksAreReadSavedAndReadBack) {
  ScopedWorkingDirectory directory;
  {
    std::ofstream out(SettingsFileName, std::ios::binary);
    out << "PortNumber=8001\r\n[Forums]\r\nForum#000=Main\r\n[Banned]\r\n"
           "Address=203.0.113.0/24\r\n"
           "Address=2001:DB8:0:1::/64\r\n"
           "Address=::ffff:198.51.100.0/120\r\n"
           "Address=203.0.113.7/24\r\n"
           "Address=10.0.0.0/33\r\n"
           "Address=10.0.0.0/x\r\n"
           "Address=192.0.2.1/32\r\n"
           "Address=203.0.113.0/24\r\n";
  }
  FakePanel panel;
  ServerSettings settings;
  std::ostringstream warnings;
  LoadSettings(settings, panel, warnings);
  EXPECT_TRUE(panel.messages.empty());
  const std::vector<std::string> expected{"203.0.113.0/24", "2001:db8:0:1::/64", "198.51.100.0/24",
                                          "192.0.2.1"};
  EXPECT_EQ(settings.Banned, expected);
  EXPECT_EQ(warnings.str(),
            "gabbleton: Gabbleton.INI:8: banned address \"203.0.113.7/24\": host bits set (the "
            "network is 203.0.113.0/24); it is left out\n"
            "gabbleton: Gabbleton.INI:9: banned address \"10.0.0.0/33\": prefix length past 32, the "
            "bits of an IPv4 address; it is left out\n"
            "gabbleton: Gabbleton.INI:10: banned address \"10.0.0.0/x\": not an IPv4 or IPv6 address, "
            "nor a network written address/length; it is left out\n");
  EXPECT_TRUE(IsBanned(settings, "198.51.100.250"));
  EXPECT_TRUE(IsBanned(settings, "2001:db8:0:1:abcd::1"));

  ASSERT_TRUE(SaveSettings(settings, panel));
  ServerSettings again;
  std::ostringstream none;
  LoadSettings(again, panel, none);
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(again.Banned, expected);
  EXPECT_TRUE(IsBanned(again, "198.51.100.250"));
}

// The history file keeps bans as their texts: a network banned or unbanned
// by ctl has the last word over [Banned] at the next start, as an address does.
TEST(HistoryBans, NetworksComeBackFromTheHistoryFile) {
  ScopedWorkingDirectory directory;
  {
    std::string report;
    auto store = OpenSqliteHistory("history.db", 1725354307, report);
    ASSERT_TRUE(store) << report;
    ASSERT_TRUE(store->KeepBan("203.0.113.0/24", true));
    ASSERT_TRUE(store->KeepBan("2001:db8:1:2::/64", true));
    ASSERT_TRUE(store->KeepBan("10.0.0.0/8", false));
  }
  FakeSockets sockets;
  FakePanel panel;
  FakeClock clock;
  Server server{sockets, panel, clock};
  server.settings.Banned = {"10.0.0.0/8", "192.0.2.1"};  // as the settings file lists them
  server.settings.HistoryFile = "history.db";
  server.openHistory = OpenSqliteHistory;
  OpenHistory(server);
  EXPECT_EQ(server.settings.Banned,
            (std::vector<std::string>{"192.0.2.1", "203.0.113.0/24", "2001:db8:1:2::/64"}));
  EXPECT_TRUE(IsBanned(server.settings, "203.0.113.250"));
  EXPECT_TRUE(IsBanned(server.settings, "2001:db8:1:2::99"));
  EXPECT_FALSE(IsBanned(server.settings, "10.1.1.1"));
}

// MaxPerAddress counts an IPv6 address's /64 as one: its other addresses
// take from the same share, another /64 has its own.
class NetworkShare : public ServerFixture {};

TEST_F(NetworkShare, TheAddressesOfOneSlash64ShareOneShare) {
  server.settings.MaxPerAddress = "2";
  // Admitted at the accept, then placed on a slot once its request is whole.
  const auto arrive = [&](const std::string& address) {
    sockets.requestAddress = address;
    if (!AdmitConnection(server)) return false;
    EXPECT_TRUE(ConnectionRequest(server));
    return true;
  };
  EXPECT_TRUE(arrive("2001:db8:1:2::1"));
  EXPECT_TRUE(arrive("2001:db8:1:2:aaaa::2"));
  EXPECT_TRUE(sockets.turnedAway.empty());
  EXPECT_FALSE(arrive("2001:db8:1:2::3"));
  ASSERT_EQ(sockets.turnedAway.size(), 1u);
  EXPECT_EQ(sockets.turnedAway[0], ShareRefusalAnswer(server));
  EXPECT_EQ(server.state.RefusedAddressShare, 1);
  EXPECT_TRUE(arrive("2001:db8:1:3::1"));
  EXPECT_TRUE(arrive("198.51.100.1"));
  EXPECT_TRUE(arrive("198.51.100.2"));
  EXPECT_TRUE(arrive("198.51.100.1"));
  EXPECT_FALSE(arrive("198.51.100.1"));
  EXPECT_EQ(server.state.RefusedAddressShare, 2);
}

// The few refusal answers a second go to a network, not to each of its
// addresses: a host with a /64 would otherwise be answered without end.
// The loop's clock stands still while the loop does not run, so all of this
// falls in one second.
TEST(RefusalAnswers, AreCountedPerNetwork) {
  uv_loop_t loop;
  ASSERT_EQ(uv_loop_init(&loop), 0);
  {
    UvSockets sockets(&loop);
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(sockets.MayAnswerRefusal(i % 2 == 0 ? "2001:db8:1:2::1" : "2001:db8:1:2:ffff::" + std::to_string(i)));
    }
    EXPECT_FALSE(sockets.MayAnswerRefusal("2001:db8:1:2::99"));
    EXPECT_TRUE(sockets.MayAnswerRefusal("2001:db8:1:3::1"));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(sockets.MayAnswerRefusal("203.0.113.1"));
    EXPECT_FALSE(sockets.MayAnswerRefusal("203.0.113.1"));
    EXPECT_TRUE(sockets.MayAnswerRefusal("203.0.113.2"));  // an IPv4 address is its own network
    sockets.Shutdown();
    uv_run(&loop, UV_RUN_DEFAULT);
  }
  EXPECT_EQ(uv_loop_close(&loop), 0);
}

}  // namespace
}  // namespace gabbleton::testing
