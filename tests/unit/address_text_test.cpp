// Addresses as the server reads them: the canonical form every comparison
// uses, and the ListenAddress setting.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/startup.h"
#include "common/text_forms.h"
#include "net/address_text.h"
#include "net/trusted_proxy.h"

namespace gabbleton::testing {
namespace {

TEST(CanonicalAddress, OneTextPerAddressAndNothingForAnythingElse) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"::0:1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::", "::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"fe80::1", "fe80::1"},
      // IPv4-mapped IPv6 is the IPv4 address, however it is written.
      {"::ffff:127.0.0.12", "127.0.0.12"},
      {"::FFFF:7f00:c", "127.0.0.12"},
      {"0:0:0:0:0:ffff:10.1.2.3", "10.1.2.3"},
      // Not addresses, or not in a form inet_pton reads.
      {"127.0.0.011", std::nullopt},
      {"127.1", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {" 127.0.0.1", std::nullopt},
      {"127.0.0.1 ", std::nullopt},
      {"::1::2", std::nullopt},
      {"dead:beef", std::nullopt},
      {"::ffff:127.0.0.011", std::nullopt},
      {"fe80::1%lo", std::nullopt},
      {"[::1]", std::nullopt},
      {"10.0.0.0/8", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {std::string("127.0.0.1\0junk", 14), std::nullopt},
      {std::string(60, '1'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(CanonicalAddress(c.text), c.canonical);
  }
}

TEST(ListenAddresses, CommaSeparatedAddressesInCanonicalForm) {
  struct Case {
    std::string setting;
    std::vector<std::string> addresses;  // empty: start-up fails
    std::string bad;                     // the entry the failure names
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}, ""},
      {" ::1 ", {"::1"}, ""},
      {"::", {"::"}, ""},
      {"127.0.0.1, ::0:1", {"127.0.0.1", "::1"}, ""},
      {"::ffff:127.0.0.2,127.0.0.3", {"127.0.0.2", "127.0.0.3"}, ""},
      {"127.0.0.1,127.0.0.1", {"127.0.0.1"}, ""},
      {"localhost", {}, "localhost"},
      {"127.0.0.1,", {}, ""},
      {",::1", {}, ""},
      {"127.0.0.1;::1", {}, "127.0.0.1;::1"},
      {"127.0.0.011", {}, "127.0.0.011"},
      {"[::1]", {}, "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.setting + "\"");
    if (!c.addresses.empty()) {
      EXPECT_EQ(ListenAddresses(c.setting), c.addresses);
      continue;
    }
    try {
      ListenAddresses(c.setting);
      ADD_FAILURE() << "taken as addresses";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()),
                "ListenAddress \"" + c.setting + "\" in Gabbleton.INI: \"" + c.bad +
                    "\" is not an IPv4 or IPv6 address (for example 127.0.0.1, ::1, or :: for "
                    "every address of both families).");
    }
  }
}

TEST(TrustedProxy, AnEntryMatchesItsPeerInAnyForm) {
  ServerSettings settings;
  settings.TrustedProxy = " ::FFFF:10.0.0.1 , 2001:DB8::0:5,proxy.example";
  EXPECT_TRUE(IsTrustedProxy(settings, "10.0.0.1"));
  EXPECT_TRUE(IsTrustedProxy(settings, "2001:db8::5"));
  EXPECT_FALSE(IsTrustedProxy(settings, "10.0.0.2"));
  EXPECT_FALSE(IsTrustedProxy(settings, "2001:db8::6"));
  EXPECT_FALSE(IsTrustedProxy(settings, ""));
}

TEST(LinkHost, IPv6GoesInBrackets) {
  EXPECT_EQ(LinkHost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(LinkHost("::1"), "[::1]");
}

}  // namespace
}  // namespace gabbleton::testing

TEST(NetworkOf, IPv6CountsByItsSlash64AndIPv4ByItself) {
  using gabbleton::NetworkOf;
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"fe80::1", "fe80::/64"},
      {"", ""},
  };
  for (const auto& [address, network] : cases) EXPECT_EQ(NetworkOf(address), network) << address;
  EXPECT_EQ(NetworkOf("2001:db8:1:2::1"), NetworkOf("2001:db8:1:2:ffff::9"));
  EXPECT_NE(NetworkOf("2001:db8:1:2::1"), NetworkOf("2001:db8:1:3::1"));
}

// A visitor's address in binary, as bans compare it: one value per address,
// however it is written, and an IPv4-mapped address is its IPv4 address.
TEST(AddressBits, OneValuePerAddressInEveryForm) {
  using gabbleton::AddressBits;
  using gabbleton::CanonicalAddress;
  for (const char* text : {"203.0.113.9", "::ffff:203.0.113.9", "::FFFF:cb00:7109", "2001:db8::7",
                           "2001:DB8:0:0:0:0:0:7", "::", "::1"}) {
    SCOPED_TRACE(text);
    const auto bits = AddressBits(text);
    ASSERT_TRUE(bits.has_value());
    const auto again = AddressBits(*CanonicalAddress(text));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(bits->ipv6, again->ipv6);
    EXPECT_EQ(bits->bytes, again->bytes);
    EXPECT_EQ(bits->length, bits->ipv6 ? 128 : 32);
  }
  const auto four = AddressBits("::ffff:203.0.113.9");
  ASSERT_TRUE(four.has_value());
  EXPECT_FALSE(four->ipv6);
  EXPECT_EQ((std::array<std::uint8_t, 4>{four->bytes[0], four->bytes[1], four->bytes[2], four->bytes[3]}),
            (std::array<std::uint8_t, 4>{203, 0, 113, 9}));
  for (const char* text : {"", "203.0.113.0/24", "127.0.0.011", "[::1]", "example.org"}) {
    EXPECT_FALSE(AddressBits(text).has_value()) << text;
  }
}
