// The shared text forms: numbers, digit patterns, date-times and the
// conversions that read them back.
#include "common/text_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace gabbleton {
namespace {

// Runs the text conversions against tables of inputs and expected results, tracing the input at
// hand so that a failing row can be told from its neighbours. Where a row may be refused, its
// expected value is an empty optional, and the loop then demands a thrown Failure instead of a
// result. The time zone is state of the whole process, so zone-dependent cases hold a LocalZone
// while the conversion runs, and its destructor puts UTC back before the next case. Moments are
// counts of seconds from 1970 in UTC, which lets one number be checked under several zones.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Serves only as an input: NaN compares unequal to itself, so EXPECT_EQ could not match it as an
// expected value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Switches the local time zone for one case and goes back to UTC (the zone
// every unit test expects) even when the case fails.
class LocalZone {
 public:
  // The previous zone is not saved, so a LocalZone nested inside another would leave UTC, not the
  // outer zone, when it ends.
  explicit LocalZone(const char* zone) { Set(zone); }
  ~LocalZone() { Set("UTC"); }
  // A copy would reset the zone to UTC when it died, while the original was still meant to hold
  // its own.
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  static void Set(const char* zone) {
    setenv("TZ", zone, 1);
    // The C library keeps the zone it last parsed; without this call, changing TZ alone need not
    // affect later local time conversions.
    tzset();
  }
};

// NumberText keeps a place for the sign, a blank from zero upwards and a minus below; PlainText
// leaves that blank out.
TEST(TextFormsTest, NumberTextAndPlainText) {
  struct Case {
    std::int64_t n;
    std::string number;
    std::string plain;
  };
  // The smallest value catches a conversion that negates first: its magnitude,
  // 9223372036854775808, is one more than the type can hold.
  const std::vector<Case> cases = {
      {5, " 5", "5"},
      {0, " 0", "0"},
      {-5, "-5", "-5"},
      {123, " 123", "123"},
      {std::numeric_limits<std::int64_t>::max(), " 9223372036854775807", "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(NumberText(c.n), c.number);
    EXPECT_EQ(PlainText(c.n), c.plain);
  }
}

// In a pattern, 0 forces a digit and # shows one only where needed. Whole digits beyond the
// pattern are kept, so 12345 under ### stays 12345, and grouping carries on past the pattern's
// length, as 1e20 shows.
TEST(TextFormsTest, PatternText) {
  struct Case {
    double x;
    std::string pattern;
    std::string expected;
  };
  // The double nearest 1.005 lies slightly below it, so rounding the binary value would give 1.00;
  // working on the decimal digits gives 1.01. Rounding comes before grouping and sign: 999999.995
  // carries into a seventh digit and gains a second comma, and -0.4 under ### becomes zero and
  // loses its minus.
  const std::vector<Case> cases = {
      // Required and optional places, grouping.
      {1234, "#,##0", "1,234"},
      {0, "#,##0", "0"},
      {7, "000", "007"},
      {12, "000", "012"},
      {1234, "000", "1234"},
      {1234, "####", "1234"},
      {12345, "###", "12345"},
      {42, "############", "42"},
      {7, "###0", "7"},
      {0, "###0", "0"},
      {5, "##0", "5"},
      {0, "##0", "0"},
      {1200, "###,##0", "1,200"},
      {999, "###,##0", "999"},
      {1234567, "###,###,##0", "1,234,567"},
      {1e15, "###,###,###,###,###", "1,000,000,000,000,000"},
      {1e20, "###,###,###,###,###", "100,000,000,000,000,000,000"},
      {1000, "###,###,###,###,###", "1,000"},
      // Decimals, and rounding halves away from zero on the decimal text.
      {100, "####.00", "100.00"},
      {2.0 / 3, "####.00", ".67"},
      {1.005, "0.00", "1.01"},
      {0.125, "###.00", ".13"},
      {9.995, "####.00", "10.00"},
      {999999.995, "###,##0.00", "1,000,000.00"},
      {0.1, "###,##0.00", "0.10"},
      {1234567.891, "###,###,##0.00", "1,234,567.89"},
      {123456789012.345, "###,###,###,##0.00", "123,456,789,012.35"},
      {2.5, "###", "3"},
      {0.5, "###", "1"},
      {0.49, "###", ""},
      // Empty results: every digit optional and zero.
      {0, "###", ""},
      {0, "#####", ""},
      {0, "###,###,###,###,###", ""},
      {0, "############", ""},
      {0, "####.00", ".00"},
      {0.0001, "####.00", ".00"},
      {0, "###,##0.00", "0.00"},
      // Negative values; one that rounds to zero has no sign.
      {-1, "#####", "-1"},
      {-2.5, "###", "-3"},
      {-1234.565, "###,##0.00", "-1,234.57"},
      {-0.5, "####.00", "-.50"},
      {-0.001, "0.00", "0.00"},
      {-0.4, "###", ""},
      // Not a number at all.
      {kNaN, "###", "NaN"},
      {kInfinity, "###,##0", "Infinity"},
      {-kInfinity, "###,##0", "-Infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " under \"" << c.pattern << "\"");
    EXPECT_EQ(PatternText(c.x, c.pattern), c.expected);
  }
}

// 2147483747-07-01 12:00:00 UTC: the calendar functions still hold it.
constexpr DateTime FarFuture = 67767979373352000;

TEST(TextFormsTest, DateText) {
  struct Case {
    const char* zone;
    DateTime t;
    std::string pattern;
    std::string expected;
  };
  // Day, hour, minute and second are all single digits and all different, so a missing leading
  // zero or two swapped fields would show.
  const DateTime sep3 = 1725354307;  // 2024-09-03 09:05:07 UTC, a Tuesday
  // Tokens are taken greedily from the left: dddd is ddd plus a plain d, giving Tued, and mmmmm is
  // mmmm plus m. Tokens are lower case, so DD and HH stay. The New York row is 03:00 on 1 January
  // 2025 in UTC, so year, month, day and hour all depend on the zone.
  const std::vector<Case> cases = {
      {"UTC", sep3, "ddd dd mmm yyyy hh:nn:ss", "Tue 03 Sep 2024 09:05:07"},
      {"UTC", sep3, "mmmm dd, yyyy hh:nn:ss", "September 03, 2024 09:05:07"},
      {"UTC", sep3, "ddd mmm dd, yyyy - hh:nn:ss", "Tue Sep 03, 2024 - 09:05:07"},
      // Longest token first; whatever is no token stands as itself.
      {"UTC", sep3, "dddd mmmmm d m mm yy", "Tued Septemberm d m mm yy"},
      {"UTC", sep3, "", ""},
      {"UTC", sep3, "DD HH <nn>", "DD HH <05>"},
      // Local time, not UTC.
      {"Europe/Berlin", 1719828000, "dd mmm yyyy hh:nn", "01 Jul 2024 12:00"},
      {"America/New_York", 1735700400, "yyyy-mmm-dd hh", "2024-Dec-31 22"},
      // Four-digit years even in year 1.
      {"UTC", ZeroDateTime, "ddd dd mmm yyyy hh:nn:ss", "Mon 01 Jan 0001 00:00:00"},
      // Every day and month name.
      {"UTC", 1704067200, "ddd mmm mmmm", "Mon Jan January"},
      {"UTC", 1707177600, "ddd mmm mmmm", "Tue Feb February"},
      {"UTC", 1709683200, "ddd mmm mmmm", "Wed Mar March"},
      {"UTC", 1712188800, "ddd mmm mmmm", "Thu Apr April"},
      {"UTC", 1714694400, "ddd mmm mmmm", "Fri May May"},
      {"UTC", 1717200000, "ddd mmm mmmm", "Sat Jun June"},
      {"UTC", 1720310400, "ddd mmm mmmm", "Sun Jul July"},
      {"UTC", 1723680000, "mmm mmmm", "Aug August"},
      {"UTC", 1730332800, "mmm mmmm", "Oct October"},
      {"UTC", 1732924800, "mmm mmmm", "Nov November"},
      {"UTC", 1735084800, "mmm mmmm", "Dec December"},
      // A year beyond the largest int, while tm_year still fits one.
      {"UTC", FarFuture, "dd mmm yyyy", "01 Jul 2147483747"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << c.t << " \"" << c.pattern << "\"");
    // Must stand before the conversion and inside the loop body, so that each row gets its own
    // zone and drops it before the next row.
    LocalZone zone(c.zone);
    EXPECT_EQ(DateText(c.t, c.pattern), c.expected);
  }
}

TEST(TextFormsTest, NowTextWritesLocalTimeThatReadsBack) {
  struct Case {
    const char* zone;
    DateTime t;
    std::string expected;
  };
  // The two Berlin rows at 02:30 lie 3600 seconds apart and differ in text only by their offset.
  // In the last row the 28 odd seconds are dropped from both clock and offset: 00:53:00 less 53
  // minutes is exactly midnight.
  const std::vector<Case> cases = {
      {"UTC", 1725354307, "2024-09-03 09:05:07 +0000"},
      {"UTC", 1709251199, "2024-02-29 23:59:59 +0000"},
      {"Europe/Berlin", 1797427178, "2026-12-16 14:19:38 +0100"},
      // Both instants of the hour Berlin repeats when summer time ends.
      {"Europe/Berlin", 1729989000, "2024-10-27 02:30:00 +0200"},
      {"Europe/Berlin", 1729992600, "2024-10-27 02:30:00 +0100"},
      {"America/New_York", 1735700400, "2024-12-31 22:00:00 -0500"},
      {"Asia/Kolkata", 1705320000, "2024-01-15 17:30:00 +0530"},
      {"UTC", ZeroDateTime, "0001-01-01 00:00:00 +0000"},
      // Berlin's local mean time then was +00:53:28; the text carries whole
      // minutes and stays exact.
      {"Europe/Berlin", ZeroDateTime, "0001-01-01 00:53:00 +0053"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << c.t);
    LocalZone zone(c.zone);
    EXPECT_EQ(NowText(c.t), c.expected);
    // Reading back catches a clock time and offset that look plausible but disagree with each
    // other.
    EXPECT_EQ(ReadNowText(NowText(c.t)), c.t);
  }
}

// The first refused value is one second after the last accepted one. FarFuture is refused here
// although DateText writes it, because the fixed-width text has room for four year digits only.
TEST(TextFormsTest, NowTextRefusesMomentsBeyondFourDigitYears) {
  LocalZone zone("UTC");
  EXPECT_EQ(NowText(253402300799), "9999-12-31 23:59:59 +0000");
  EXPECT_THROW(NowText(253402300800), Failure);
  EXPECT_THROW(NowText(FarFuture), Failure);
}

TEST(TextFormsTest, ReadNowText) {
  struct Case {
    std::string text;
    std::optional<DateTime> expected;  // none: the text must fail to read
  };
  // Several bad rows have the right length of 25 characters, such as the one with month 9 and a
  // five-digit offset, so a length check alone would not refuse them. Year 0000 is readable: 23:00
  // at -0100 is midnight UTC on the first day of year 1. February 29 exists in 2000 but not in
  // 1900.
  const std::vector<Case> cases = {
      // Read in UTC: the offset in the text decides, not the local zone.
      {"2026-12-16 14:19:38 +0100", 1797427178},
      {"2024-10-27 02:30:00 +0200", 1729989000},
      {"2024-10-27 02:30:00 +0100", 1729992600},
      {"2024-12-31 22:00:00 -0500", 1735700400},
      {"2024-01-15 17:30:00 +0530", 1705320000},
      {"1970-01-01 00:00:00 +0000", 0},
      {"1969-12-31 23:59:59 +0000", -1},
      {"2000-02-29 12:00:00 +0000", 951825600},
      {"0001-01-01 00:00:00 +0000", ZeroDateTime},
      {"0000-12-31 23:00:00 -0100", ZeroDateTime},
      {"9999-12-31 23:59:59 +0000", 253402300799},
      // Unreadable.
      {"", std::nullopt},
      {"NEWUSER", std::nullopt},
      {"2024-09-03 09:05:07", std::nullopt},
      {"2024-09-03 09:05:07 0000", std::nullopt},
      {"2024-09-03 09:05:07  0000", std::nullopt},
      {"2024-09-03 09:05:07 +0000x", std::nullopt},
      {" 2024-09-03 09:05:07 +0000", std::nullopt},
      {"2024-09-03T09:05:07 +0000", std::nullopt},
      {"2024/09/03 09:05:07 +0000", std::nullopt},
      {"2024-9-03 09:05:07 +00000", std::nullopt},
      {"abcd-ef-gh ij:kl:mn +opqr", std::nullopt},
      {"2024-09-03 09:05:07 +0a00", std::nullopt},
      {"2024-13-03 09:05:07 +0000", std::nullopt},
      {"2024-00-03 09:05:07 +0000", std::nullopt},
      {"2024-09-00 09:05:07 +0000", std::nullopt},
      {"2024-09-31 09:05:07 +0000", std::nullopt},
      {"2023-02-29 09:05:07 +0000", std::nullopt},
      {"1900-02-29 09:05:07 +0000", std::nullopt},
      {"2024-09-03 24:00:00 +0000", std::nullopt},
      {"2024-09-03 09:60:00 +0000", std::nullopt},
      {"2024-09-03 09:05:60 +0000", std::nullopt},
      {"2024-09-03 09:05:07 +0060", std::nullopt},
      {"2024-09-03 09:05:07 +2400", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    // No return value could mark bad text, since -1 is itself a real moment, 1969-12-31 23:59:59;
    // hence the exception.
    if (c.expected) {
      EXPECT_EQ(ReadNowText(c.text), *c.expected);
    } else {
      EXPECT_THROW(ReadNowText(c.text), Failure);
    }
  }
}

// Reads the longest number at the start of the text and ignores the rest; text without one gives
// 0, not a failure.
TEST(TextFormsTest, LeadingNumber) {
  struct Case {
    std::string s;
    double expected;
  };
  // An incomplete exponent is given back, so 1e+ reads as 1. Blanks vanish even between digits,
  // making " &H 1 0" hexadecimal 10, which is 16. Values too large for a double become infinite,
  // and those too small become 0.
  const std::vector<Case> cases = {
      {" 5", 5},
      {"1.5", 1.5},
      {"-3", -3},
      {"+4", 4},
      {"7x", 7},
      {"1,200", 1},
      {"08001", 8001},
      {"0", 0},
      {"999999999", 999999999},
      {"1234567890", 1234567890},
      {".5", 0.5},
      {"-.5", -0.5},
      {"5.", 5},
      {"1.2.3", 1.2},
      {"1.005", 1.005},
      // Blanks are passed over anywhere; a carriage return is no blank.
      {"\t\n 42", 42},
      {"1 2", 12},
      {"- 3", -3},
      {"4 2 \n.5", 42.5},
      {"\r5", 0},
      {"5\r6", 5},
      // Exponents count only with digits.
      {"9E9", 9e9},
      {"2e-1", 0.2},
      {"1.5e+3", 1500},
      {"1e", 1},
      {"1e+", 1},
      {"1ex", 1},
      {"1e999", kInfinity},
      {"-1e999", -kInfinity},
      {"1e-999", 0},
      {"1" + std::string(400, '0'), kInfinity},
      {"0." + std::string(400, '0') + "1", 0},
      // No number.
      {"", 0},
      {"abc", 0},
      {"X", 0},
      {"-", 0},
      {".", 0},
      {"+-5", 0},
      {".e5", 0},
      // Hexadecimal.
      {"&HFF", 255},
      {"&hff", 255},
      {"&H4z", 4},
      {"&Hzz", 0},
      {"&H", 0},
      {" &H 1 0", 16},
      {"&O17", 0},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, so rows with tabs, line feeds or carriage returns
    // stay readable in a failure message.
    SCOPED_TRACE(testing::PrintToString(c.s));
    // Exact comparison is intended: the result must be the same double the compiler makes of the
    // literal, and infinities compare equal too.
    EXPECT_EQ(LeadingNumber(c.s), c.expected);
  }
}

// The result is b minus a, negative when b comes first. Offsets are resolved before subtracting:
// 11:05:07 +0200 is 09:05:07 UTC, hence 0.
TEST(TextFormsTest, SecondsBetween) {
  struct Case {
    std::string a;  // the earlier moment as NowText
    DateTime b;
    std::optional<std::int64_t> expected;  // none: a must fail to read
  };
  const std::vector<Case> cases = {
      {"2024-09-03 09:05:07 +0000", 1725354307 + 130, 130},
      {"2024-09-03 09:05:07 +0000", 1725354307 - 5, -5},
      {"2024-09-03 11:05:07 +0200", 1725354307, 0},
      // From the zero date-time, far beyond 2^31 seconds.
      {"0001-01-01 00:00:00 +0000", 1797427178, 1797427178 - ZeroDateTime},
      {"NEWUSER", 0, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.a + "\"");
    if (c.expected) {
      EXPECT_EQ(SecondsBetween(c.a, c.b), *c.expected);
      // The overload taking a moment already read must agree with the one that reads the text
      // itself.
      EXPECT_EQ(SecondsBetween(ReadNowText(c.a), c.b), *c.expected);
    } else {
      EXPECT_THROW(SecondsBetween(c.a, c.b), Failure);
    }
  }
}

TEST(TextFormsTest, ToInt16) {
  struct Case {
    double x;
    std::optional<std::int16_t> expected;  // none: a failure
  };
  // Halves go to the even neighbour, and the range is judged after rounding: 32767.5 becomes 32768
  // and fails, while -32768.5 becomes -32768 and fits. 0.49999999999999994 catches rounding by
  // adding 0.5, where the sum itself rounds up to 1.
  const std::vector<Case> cases = {
      {0, 0},
      {2.5, 2},
      {3.5, 4},
      {1.5, 2},
      {-2.5, -2},
      {-1.5, -2},
      {0.5, 0},
      {-0.5, 0},
      {2.4, 2},
      {2.6, 3},
      {-2.6, -3},
      {0.49999999999999994, 0},
      {-0.49999999999999994, 0},
      {32767.4, 32767},
      {32767.5, std::nullopt},
      {32768, std::nullopt},
      {-32768.5, -32768},
      {-32768.6, std::nullopt},
      {-32769, std::nullopt},
      {1e300, std::nullopt},
      {kNaN, std::nullopt},
      {kInfinity, std::nullopt},
      {-kInfinity, std::nullopt},
  };
  for (const Case& c : cases) {
    // The default six digits would print 0.49999999999999994 as 0.5, confusing it with another
    // row.
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << c.x);
    if (c.expected) {
      EXPECT_EQ(ToInt16(c.x), *c.expected);
    } else {
      EXPECT_THROW(ToInt16(c.x), Failure);
    }
  }
}

TEST(TextFormsTest, ToInt32) {
  struct Case {
    double x;
    std::optional<std::int32_t> expected;  // none: a failure
  };
  // The same rules at wider limits: 32768, refused by ToInt16, passes here, 2147483647.5 rounds up
  // to the even 2147483648 and fails, and -2147483648.5 rounds to the smallest value.
  const std::vector<Case> cases = {
      {2.5, 2},
      {3.5, 4},
      {-2.5, -2},
      {0.5, 0},
      {32768, 32768},
      {-40000.5, -40000},
      {2147483647.4, 2147483647},
      {2147483647.5, std::nullopt},
      {-2147483648.5, std::numeric_limits<std::int32_t>::min()},
      {-2147483649.0, std::nullopt},
      {1e10, std::nullopt},
      {kNaN, std::nullopt},
      {-kInfinity, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << c.x);
    if (c.expected) {
      EXPECT_EQ(ToInt32(c.x), *c.expected);
    } else {
      EXPECT_THROW(ToInt32(c.x), Failure);
    }
  }
}

}  // namespace
}  // namespace gabbleton
