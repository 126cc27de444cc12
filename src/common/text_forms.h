// The text forms every part of the server shares: how numbers, moments and
// counts are written into pages, logs and stores, and read back from them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace gabbleton {

// Whole seconds since 1970-01-01 00:00:00 UTC.
using DateTime = std::int64_t;

// The zero date-time: 0001-01-01 00:00:00 UTC, so far in the past that any
// age measured from it exceeds every time limit of the server.
inline constexpr DateTime ZeroDateTime = -62135596800;

inline constexpr std::string_view CrLf = "\r\n";
inline constexpr std::string_view Quote = "\"";

// A request, load step or store operation that cannot go on. Request
// handling turns it into "close the connection without an answer".
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decimal text with one leading space when not negative: " 5", " 0", "-5".
std::string NumberText(std::int64_t n);

// Decimal text with no leading space: "5", "-5".
std::string PlainText(std::int64_t n);

// A number laid out by a digit pattern ('#' optional digit, '0' required
// digit, ',' thousands grouping, '.' decimal point), rounded half away from
// zero to the pattern's decimals. 0 under "###" is empty, under "####.00"
// ".00".
std::string PatternText(double x, std::string_view pattern);

// Local time of t laid out by a pattern of the tokens ddd, dd, mmm, mmmm,
// yyyy, hh, nn, ss; every other character stands as itself. Day and month
// names are English whatever the locale.
std::string DateText(DateTime t, std::string_view pattern);

// The server's own text form of a moment, local time with its UTC offset:
// "2026-12-16 14:19:38 +0100". ReadNowText gives the same instant back.
std::string NowText(DateTime t);

// The instant a NowText text names; throws Failure for any other text.
DateTime ReadNowText(std::string_view text);

// The number at the start of s: spaces, tabs and line feeds are passed over
// wherever they stand; then an optional sign, digits, an optional decimal
// point with digits and an optional exponent. "&H" starts hexadecimal
// digits. 0 when there is no number.
double LeadingNumber(std::string_view s);

// Whole seconds from a to b, negative when b is earlier.
std::int64_t SecondsBetween(DateTime a, DateTime b);

// The same from a moment stored or posted as NowText; throws Failure when
// a is no such text.
std::int64_t SecondsBetween(std::string_view a, DateTime b);

// Rounding to the nearest integer, halves to the even neighbour; a value
// outside the type's range (or not a number) throws Failure.
std::int16_t ToInt16(double x);
std::int32_t ToInt32(double x);

}  // namespace gabbleton
