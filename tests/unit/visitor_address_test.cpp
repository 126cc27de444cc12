// Reading the visitor's address out of X-Forwarded-For.
#include <gtest/gtest.h>

#include <string>

#include "net/visitor_address.h"

namespace gabbleton::testing {
namespace {

struct ForwardedCase {
  const char* headers;  // header lines between the request line and the empty line
  const char* body;
  const char* address;  // what ForwardedAddress gives
};

class Forwarded : public ::testing::TestWithParam<ForwardedCase> {};

TEST_P(Forwarded, TheLastEntryOfTheLastHeaderLine) {
  const ForwardedCase& c = GetParam();
  const std::string request =
      std::string("POST /Forum.X HTTP/1.0\r\n") + c.headers + "\r\n" + c.body;
  EXPECT_EQ(ForwardedAddress(request), c.address);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Forwarded,
    ::testing::Values(
        ForwardedCase{"Host: x\r\n", "a=1", ""},
        ForwardedCase{"X-Forwarded-For: 203.0.113.9\r\n", "a=1", "203.0.113.9"},
        ForwardedCase{"x-forwarded-for:\t198.51.100.1 ,  203.0.113.9 \r\n", "", "203.0.113.9"},
        ForwardedCase{"X-Forwarded-For: 192.0.2.1\r\nHost: x\r\nX-FORWARDED-FOR: 2001:db8::7\r\n",
                      "", "2001:db8::7"},
        // An entry that is no address, an empty last entry, a header with no
        // value: nothing is believed.
        ForwardedCase{"X-Forwarded-For: 1.2.3.4, <b>x</b>\r\n", "", ""},
        ForwardedCase{"X-Forwarded-For: 1.2.3.4,\r\n", "", ""},
        ForwardedCase{"X-Forwarded-For:\r\n", "", ""},
        // Only a header line's start names the header, and the body holds none.
        ForwardedCase{"X-Real-X-Forwarded-For: 1.2.3.4\r\nVia: X-Forwarded-For: 1.2.3.5\r\n", "",
                      ""},
        ForwardedCase{"Host: x\r\n", "a=1\r\nX-Forwarded-For: 1.2.3.4\r\n", ""},
        // Kept in the form a peer's address has: one visitor, one text.
        ForwardedCase{"X-Forwarded-For: ::ffff:203.0.113.9\r\n", "", "203.0.113.9"},
        ForwardedCase{"X-Forwarded-For: 2001:DB8:0::7\r\n", "", "2001:db8::7"},
        ForwardedCase{"X-Forwarded-For: 203.0.113.09\r\n", "", ""},
        ForwardedCase{"X-Forwarded-For: 1.2.3\r\n", "", ""},
        ForwardedCase{"X-Forwarded-For: ::1::\r\n", "", ""}));

}  // namespace
}  // namespace gabbleton::testing
