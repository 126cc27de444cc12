#include "common/text_forms.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace gabbleton {

namespace {

// ---------------------------------------------------------------------------
// Digit patterns

// What a digit pattern asks for, read once from its characters.
struct DigitPattern {
  int requiredIntegerDigits = 0;  // '0' places, counted from the first '0' to the point
  bool grouped = false;           // a ',' in the integer part
  bool hasPoint = false;
  int decimals = 0;          // digit places after the point
  int requiredDecimals = 0;  // places after the point up to the last '0'
};

DigitPattern ReadDigitPattern(std::string_view pattern) {
  DigitPattern result;
  bool afterPoint = false;
  bool seenRequired = false;
  for (char c : pattern) {
    if (c == '.') {
      afterPoint = true;
      result.hasPoint = true;
    } else if (c == ',' && !afterPoint) {
      result.grouped = true;
    } else if (c == '#' || c == '0') {
      if (afterPoint) {
        ++result.decimals;
        if (c == '0') result.requiredDecimals = result.decimals;
      } else {
        // A '0' makes every place to its right required too: "#0#" is "#00".
        if (c == '0') seenRequired = true;
        if (seenRequired) ++result.requiredIntegerDigits;
      }
    }
    // Any other character has no meaning in a digit pattern and is left out.
  }
  return result;
}

// A magnitude as decimal digits on either side of the point.
struct DecimalDigits {
  std::string integer;
  std::string fraction;
};

// The magnitude's digits as its 15-significant-digit decimal text gives them,
// so that rounding sees 1.005 as written rather than as 1.00499999999999989...
// to_chars rather than snprintf: its decimal point never follows the locale.
DecimalDigits SignificantDigits(double magnitude) {
  std::array<char, 64> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                                     std::chars_format::scientific, 14);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));
  // text is "d.dddddddddddddde+XX": one digit, the point, 14 digits, the exponent.
  const std::size_t exponentMark = text.find('e');
  const std::string digits =
      std::string(text.substr(0, 1)) + std::string(text.substr(2, exponentMark - 2));

  std::string_view exponentText = text.substr(exponentMark + 1);
  const bool negativeExponent = exponentText.front() == '-';
  exponentText.remove_prefix(1);  // to_chars always writes the exponent's sign
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  if (negativeExponent) exponent = -exponent;

  // How many of the digits stand before the point.
  const int integerCount = exponent + 1;
  const int digitCount = static_cast<int>(digits.size());
  DecimalDigits result;
  if (integerCount <= 0) {
    result.fraction = std::string(static_cast<std::size_t>(-integerCount), '0') + digits;
  } else if (integerCount >= digitCount) {
    result.integer = digits + std::string(static_cast<std::size_t>(integerCount - digitCount), '0');
  } else {
    result.integer = digits.substr(0, static_cast<std::size_t>(integerCount));
    result.fraction = digits.substr(static_cast<std::size_t>(integerCount));
  }
  return result;
}

// Adds one unit in the last fraction place (or in the units place when there
// is no fraction), carrying leftwards; a carry out of every digit adds a new
// leading 1.
void AddOneInLastPlace(DecimalDigits& number) {
  std::string all = number.integer + number.fraction;
  std::size_t i = all.size();
  while (i > 0 && all[i - 1] == '9') {
    all[i - 1] = '0';
    --i;
  }
  if (i == 0) {
    all.insert(all.begin(), '1');
  } else {
    ++all[i - 1];
  }
  const std::size_t integerCount = all.size() - number.fraction.size();
  number.integer = all.substr(0, integerCount);
  number.fraction = all.substr(integerCount);
}

// Rounds the magnitude to the given number of decimals, halves upwards, which
// is away from zero since the sign is kept apart.
void RoundToDecimals(DecimalDigits& number, int decimals) {
  const auto places = static_cast<std::size_t>(decimals);
  if (number.fraction.size() <= places) {
    number.fraction.append(places - number.fraction.size(), '0');
    return;
  }
  const bool roundUp = number.fraction[places] >= '5';
  number.fraction.resize(places);
  if (roundUp) AddOneInLastPlace(number);
}

bool AllZeros(std::string_view digits) {
  return digits.find_first_not_of('0') == std::string_view::npos;
}

// "1234567" -> "1,234,567".
std::string GroupThousands(const std::string& digits) {
  std::string result;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) result += ',';
    result += digits[i];
  }
  return result;
}

// ---------------------------------------------------------------------------
// Date-times

constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

std::tm LocalTime(DateTime t) {
  const std::time_t moment = static_cast<std::time_t>(t);
  std::tm result{};
  if (localtime_r(&moment, &result) == nullptr) throw Failure("Date-time out of range");
  return result;
}

std::tm UtcTime(DateTime t) {
  const std::time_t moment = static_cast<std::time_t>(t);
  std::tm result{};
  if (gmtime_r(&moment, &result) == nullptr) throw Failure("Date-time out of range");
  return result;
}

// value in decimal with leading zeros to at least width characters, a minus
// sign first and counted.
std::string Padded(long long value, int width) {
  const bool negative = value < 0;
  const unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), magnitude).ptr;
  const auto count = static_cast<std::size_t>(end - digits.data());
  std::string text;
  if (negative) text.push_back('-');
  const std::size_t used = count + (negative ? 1 : 0);
  if (width > 0 && used < static_cast<std::size_t>(width)) text.append(static_cast<std::size_t>(width) - used, '0');
  text.append(digits.data(), count);
  return text;
}

// The calendar year of a broken-down time. Far from now the year count can
// exceed an int although tm_year (the years since 1900) still fits one.
long long CalendarYear(const std::tm& time) { return static_cast<long long>(time.tm_year) + 1900; }

// The date tokens, longest first so that "mmmm" wins over "mmm" and "ddd" over "dd".
constexpr std::array<std::string_view, 8> kDateTokens = {"mmmm", "yyyy", "ddd", "mmm",
                                                         "dd",   "hh",   "nn",  "ss"};

std::string DateTokenText(std::string_view token, const std::tm& local) {
  if (token == "mmmm") return kMonthNames[static_cast<std::size_t>(local.tm_mon)];
  if (token == "yyyy") return Padded(CalendarYear(local), 4);
  if (token == "ddd") return kDayNames[static_cast<std::size_t>(local.tm_wday)];
  if (token == "mmm") return std::string(kMonthNames[static_cast<std::size_t>(local.tm_mon)], 3);
  if (token == "dd") return Padded(local.tm_mday, 2);
  if (token == "hh") return Padded(local.tm_hour, 2);
  if (token == "nn") return Padded(local.tm_min, 2);
  return Padded(local.tm_sec, 2);  // "ss"
}

// The NowText shape: '0' stands for any digit, '+' for either sign.
constexpr std::string_view kNowTextShape = "0000-00-00 00:00:00 +0000";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool HasNowTextShape(std::string_view text) {
  if (text.size() != kNowTextShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char wanted = kNowTextShape[i];
    const bool fits = wanted == '0'   ? IsDigit(text[i])
                      : wanted == '+' ? (text[i] == '+' || text[i] == '-')
                                      : text[i] == wanted;
    if (!fits) return false;
  }
  return true;
}

// The number the count digits at position start of text spell.
int DigitsValue(std::string_view text, std::size_t start, std::size_t count) {
  int value = 0;
  for (std::size_t i = start; i < start + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// ---------------------------------------------------------------------------
// Leading numbers

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexDigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The run of decimal digits at pos; pos moves past it.
std::string_view TakeDigits(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

// The hexadecimal digits at the start of text, as far as they go.
double HexadecimalValue(std::string_view text) {
  double value = 0;
  for (char c : text) {
    if (!IsHexDigit(c)) break;
    value = value * 16 + HexDigitValue(c);
  }
  return value;
}

// When a number lies beyond a double's range, whether it is too large (rather
// than too small): the power of ten of its first significant digit decides.
bool BeyondLargestDouble(std::string_view integerDigits, std::string_view fractionDigits,
                         bool negativeExponent, std::string_view exponentDigits) {
  // Capped, so that absurdly long exponents cannot overflow the count.
  constexpr long kExponentCap = 1000000;
  long exponent = 0;
  for (char c : exponentDigits) exponent = std::min(exponent * 10 + (c - '0'), kExponentCap);
  if (negativeExponent) exponent = -exponent;

  const std::size_t firstInteger = integerDigits.find_first_not_of('0');
  if (firstInteger != std::string_view::npos) {
    return static_cast<long>(integerDigits.size() - firstInteger) - 1 + exponent >= 0;
  }
  const std::size_t firstFraction = fractionDigits.find_first_not_of('0');
  if (firstFraction == std::string_view::npos) return false;  // zero is never out of range
  return -static_cast<long>(firstFraction) - 1 + exponent >= 0;
}

// The decimal number at the start of text (which holds no blanks): optional
// sign, digits, optional point and digits, optional exponent.
double DecimalValue(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  const std::size_t numberStart = pos;
  const std::string_view integerDigits = TakeDigits(text, pos);
  std::string_view fractionDigits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    fractionDigits = TakeDigits(text, pos);
  }
  if (integerDigits.empty() && fractionDigits.empty()) return 0;

  // An exponent counts only when digits follow the E; "1e" is just 1.
  bool negativeExponent = false;
  std::string_view exponentDigits;
  if (pos < text.size() && (text[pos] == 'E' || text[pos] == 'e')) {
    std::size_t exponentPos = pos + 1;
    if (exponentPos < text.size() && (text[exponentPos] == '+' || text[exponentPos] == '-')) {
      negativeExponent = text[exponentPos] == '-';
      ++exponentPos;
    }
    exponentDigits = TakeDigits(text, exponentPos);
    if (!exponentDigits.empty()) pos = exponentPos;
  }

  // from_chars is exact and, unlike strtod, ignores the locale's decimal point.
  const std::string_view number = text.substr(numberStart, pos - numberStart);
  double magnitude = 0;
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), magnitude);
  if (parsed.ec == std::errc::result_out_of_range) {
    magnitude = BeyondLargestDouble(integerDigits, fractionDigits, negativeExponent, exponentDigits)
                    ? std::numeric_limits<double>::infinity()
                    : 0.0;
  }
  return negative ? -magnitude : magnitude;
}

// ---------------------------------------------------------------------------
// Whole numbers

double RoundHalfToEven(double x) {
  const double lower = std::floor(x);
  const double fraction = x - lower;
  if (fraction > 0.5) return lower + 1;
  if (fraction < 0.5) return lower;
  return std::fmod(lower, 2.0) == 0 ? lower : lower + 1;
}

template <typename Integer>
Integer RoundedInto(double x) {
  if (!std::isfinite(x)) throw Failure("Overflow");
  const double rounded = RoundHalfToEven(x);
  if (rounded < std::numeric_limits<Integer>::min() ||
      rounded > std::numeric_limits<Integer>::max()) {
    throw Failure("Overflow");
  }
  return static_cast<Integer>(rounded);
}

}  // namespace

std::string NumberText(std::int64_t n) {
  return n >= 0 ? " " + std::to_string(n) : std::to_string(n);
}

std::string PlainText(std::int64_t n) { return std::to_string(n); }

std::string PatternText(double x, std::string_view pattern) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";

  const DigitPattern layout = ReadDigitPattern(pattern);
  DecimalDigits number = SignificantDigits(std::fabs(x));
  RoundToDecimals(number, layout.decimals);

  number.integer.erase(0, number.integer.find_first_not_of('0'));
  // A value that rounds to zero is written without a sign: -0.001 is "0.00".
  const bool negative = x < 0 && !(number.integer.empty() && AllZeros(number.fraction));

  const auto required = static_cast<std::size_t>(layout.requiredIntegerDigits);
  if (number.integer.size() < required) {
    number.integer.insert(0, required - number.integer.size(), '0');
  }
  // Optional decimal places ('#' after the point) drop their trailing zeros.
  while (static_cast<int>(number.fraction.size()) > layout.requiredDecimals &&
         number.fraction.back() == '0') {
    number.fraction.pop_back();
  }

  std::string result = negative ? "-" : "";
  result += layout.grouped ? GroupThousands(number.integer) : number.integer;
  if (layout.hasPoint) result += "." + number.fraction;
  return result;
}

std::string DateText(DateTime t, std::string_view pattern) {
  const std::tm local = LocalTime(t);
  std::string result;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const std::string_view rest = pattern.substr(pos);
    bool matched = false;
    for (std::string_view token : kDateTokens) {
      if (rest.starts_with(token)) {
        result += DateTokenText(token, local);
        pos += token.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      result += pattern[pos];
      ++pos;
    }
  }
  return result;
}

std::string NowText(DateTime t) {
  // The text can only carry whole minutes of offset. For the few zones whose
  // old local mean time had odd seconds, the wall-clock time is derived from
  // the written offset, so the text still names exactly the instant t.
  const long offsetMinutes = LocalTime(t).tm_gmtoff / 60;
  const std::tm wall = UtcTime(t + offsetMinutes * 60);
  const long long year = CalendarYear(wall);
  if (year < 0 || year > 9999) throw Failure("Date-time out of range");

  const long offset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  std::string text = Padded(year, 4);
  text.append("-").append(Padded(wall.tm_mon + 1, 2)).append("-").append(Padded(wall.tm_mday, 2));
  text.append(" ").append(Padded(wall.tm_hour, 2)).append(":").append(Padded(wall.tm_min, 2));
  text.append(":").append(Padded(wall.tm_sec, 2)).append(offsetMinutes < 0 ? " -" : " +");
  text.append(Padded(offset / 60, 2)).append(Padded(offset % 60, 2));
  return text;
}

DateTime ReadNowText(std::string_view text) {
  if (!HasNowTextShape(text)) throw Failure("Not a date-time text");
  const int year = DigitsValue(text, 0, 4);
  const int month = DigitsValue(text, 5, 2);
  const int day = DigitsValue(text, 8, 2);
  const int hour = DigitsValue(text, 11, 2);
  const int minute = DigitsValue(text, 14, 2);
  const int second = DigitsValue(text, 17, 2);
  const bool westOfUtc = text[20] == '-';
  const int offsetHours = DigitsValue(text, 21, 2);
  const int offsetMinutes = DigitsValue(text, 23, 2);

  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59 || offsetHours > 23 ||
      offsetMinutes > 59) {
    throw Failure("Not a date-time text");
  }

  const DateTime days = std::chrono::sys_days(date).time_since_epoch().count();
  const DateTime wallSeconds = days * 86400 + hour * 3600 + minute * 60 + second;
  const DateTime offsetSeconds = offsetHours * 3600 + offsetMinutes * 60;
  return westOfUtc ? wallSeconds + offsetSeconds : wallSeconds - offsetSeconds;
}

double LeadingNumber(std::string_view s) {
  // Most numbers in forms are a few plain digits: their value directly.
  if (!s.empty() && s.size() <= 9 &&
      std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int32_t value = 0;
    for (const char c : s) value = value * 10 + (c - '0');
    return value;
  }
  std::string text;
  for (char c : s) {
    if (!IsBlank(c)) text += c;
  }
  if (text.starts_with("&H") || text.starts_with("&h")) {
    return HexadecimalValue(std::string_view(text).substr(2));
  }
  return DecimalValue(text);
}

std::int64_t SecondsBetween(DateTime a, DateTime b) { return b - a; }

std::int64_t SecondsBetween(std::string_view a, DateTime b) {
  return SecondsBetween(ReadNowText(a), b);
}

std::int16_t ToInt16(double x) { return RoundedInto<std::int16_t>(x); }

std::int32_t ToInt32(double x) { return RoundedInto<std::int32_t>(x); }

}  // namespace gabbleton
