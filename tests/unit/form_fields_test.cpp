// The field rule and DecodeFormValue (the request text ends where the
// body ends).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_forms.h"
#include "forum/form_fields.h"

namespace gabbleton::testing {
namespace {

using Values = std::vector<std::string>;

std::string Post(std::string_view body) {
  return "POST /Forum.X HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

std::optional<Values> Read(std::string_view request, std::vector<std::string_view> names,
                           FieldPositions positions = FieldPositions::Wide) {
  return ReadFormFields(request, names, positions);
}

TEST(FormFields, FieldsMayStandInTheBodyInAnyOrder) {
  EXPECT_EQ(Read(Post("Forum_ID=3&UserName=Ann"), {"Forum_ID", "UserName"}),
            (Values{"3", "Ann"}));
  EXPECT_EQ(Read(Post("UserName=Ann&Forum_ID=3"), {"Forum_ID", "UserName"}),
            (Values{"3", "Ann"}));
}

TEST(FormFields, TheLastValueRunsToTheEndOfTheBody) {
  EXPECT_EQ(Read(Post("Forum_ID=0&Time=NEWUSER"), {"Time"}), (Values{"NEWUSER"}));
  EXPECT_EQ(Read(Post("Time="), {"Time"}), (Values{""}));
}

// A field is its name and "=" at the start of the body or right after an
// "&"; the name elsewhere (inside another field's name or value) is not it.
struct BoundaryCase {
  std::string_view body;
  std::optional<Values> values;  // of "UserName", "Message"
};

class FieldBoundaryTable : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(FieldBoundaryTable, FindsFieldsOnlyAtFieldBoundaries) {
  EXPECT_EQ(Read(Post(GetParam().body), {"UserName", "Message"}), GetParam().values)
      << GetParam().body;
}

INSTANTIATE_TEST_SUITE_P(
    Names, FieldBoundaryTable,
    ::testing::Values(
        BoundaryCase{"UserName=Message+Board&Message=hi", Values{"Message Board", "hi"}},
        BoundaryCase{"Message=UserName=x&UserName=Al", Values{"Al", "UserName=x"}},  // inside a value
        BoundaryCase{"xUserName=Bob&Message=", std::nullopt},    // inside another name
        BoundaryCase{"UserName:Bob&Message=", std::nullopt},     // no "=" behind the name
        BoundaryCase{"UserNames=Bob&Message=", std::nullopt},    // a longer name
        BoundaryCase{"Message&UserName=Al", std::nullopt},       // a name with no "=" is missing
        BoundaryCase{"UserName=Al&Message", std::nullopt},       // ... even at the end of the body
        BoundaryCase{"UserName=Al&Message=&Time=1", Values{"Al", ""}},
        BoundaryCase{"UserName=Al&&Message=a=b", Values{"Al", "a=b"}},
        BoundaryCase{"UserName=A&UserName=B&Message=", Values{"A", ""}}));  // the first counts

TEST(FormFields, LetterCaseCounts) {
  EXPECT_EQ(Read(Post("username=bob"), {"UserName"}), std::nullopt);
}

TEST(FormFields, TheSearchStartsAtTheEmptyLine) {
  const std::string request = "POST /Forum.X HTTP/1.0\r\nUserName: header\r\n\r\nForum_ID=1";
  EXPECT_EQ(Read(request, {"UserName"}), std::nullopt);
  EXPECT_EQ(Read(request, {"Forum_ID"}), (Values{"1"}));
  // A header line is no field, whatever it holds.
  EXPECT_EQ(Read("POST /Forum.X HTTP/1.0\r\nX: a&UserName=Eve\r\n\r\nUserName=Al",
                 {"UserName"}),
            (Values{"Al"}));
  // With no empty line the whole text is the body.
  EXPECT_EQ(Read("UserName=Bob&x", {"UserName"}), (Values{"Bob"}));
}

TEST(FormFields, AMissingFieldDropsTheRequestEvenWhenTheOthersAreThere) {
  EXPECT_EQ(Read(Post("Forum_ID=3&UserName=Ann"), {"Forum_ID", "UserName", "LastRead"}),
            std::nullopt);
  EXPECT_EQ(Read(Post(""), {"Forum_ID"}), std::nullopt);
}

TEST(FormFields, ValuesAreDecoded) {
  EXPECT_EQ(Read(Post("UserName=Ann+Lee%21&SexAge=F%2F30"), {"UserName", "SexAge"}),
            (Values{"Ann Lee!", "F/30"}));
}

// Narrow16: E, the 1-based position of the "&" or just past the body, must
// stay within 32767.
TEST(FormFields, NarrowPositionsFailBeyond32767) {
  // No headers, so positions are those of the body.
  const std::string fits = "A=" + std::string(32764, 'x');  // 32766 characters, E = 32767
  const std::string beyond = fits + "x";                     // E = 32768
  EXPECT_EQ(Read(fits, {"A"}, FieldPositions::Narrow16)->at(0).size(), 32764u);
  EXPECT_THROW(Read(beyond, {"A"}, FieldPositions::Narrow16), Failure);
  EXPECT_EQ(Read(beyond, {"A"})->at(0).size(), 32765u);

  const std::string ampersandFits = "A=" + std::string(32764, 'x') + "&B=1";  // "&" at 32767
  const std::string ampersandBeyond = "A=" + std::string(32765, 'x') + "&B=1";  // at 32768
  EXPECT_EQ(Read(ampersandFits, {"A"}, FieldPositions::Narrow16)->at(0).size(), 32764u);
  EXPECT_THROW(Read(ampersandBeyond, {"A"}, FieldPositions::Narrow16), Failure);
  EXPECT_EQ(Read(ampersandBeyond, {"A"})->at(0).size(), 32765u);
}

struct DecodeCase {
  std::string_view raw;
  std::string decoded;
};

class DecodeFormValueTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeFormValueTable, Decodes) {
  EXPECT_EQ(DecodeFormValue(GetParam().raw), GetParam().decoded) << "raw: " << GetParam().raw;
}

std::string Char(int code) { return std::string(1, static_cast<char>(code)); }

INSTANTIATE_TEST_SUITE_P(
    TodaysCases, DecodeFormValueTable,
    ::testing::Values(
        DecodeCase{"", ""}, DecodeCase{"plain", "plain"}, DecodeCase{"a+b%2Bc", "a b+c"},
        DecodeCase{"%41%42", "AB"}, DecodeCase{"%25%41", "%A"}, DecodeCase{"%20", " "},
        DecodeCase{"%10", " 10"},                       // code 16: only the "%" is replaced
        DecodeCase{"%15", "%15"},                       // code 21 gives "%", not read again
        DecodeCase{"100%", "100" + Char(16)},           // nothing behind: code 0
        DecodeCase{"%4", Char(20) + "4"},               // one digit at the end
        DecodeCase{"%zz", Char(16) + "zz"},             // no hexadecimal digit: code 0
        DecodeCase{"%0D%0A", Char(29) + "0D" + Char(26) + "0A"},
        DecodeCase{"%4g", Char(20) + "4g"},             // one digit, then another character
        DecodeCase{"%7e%7E", "~~"},                     // either letter case
        DecodeCase{"%FF", Char(255)},                   // 8-bit text
        DecodeCase{"%%41", Char(16) + "A"},             // "%4" is no hex number: code 0
        DecodeCase{"%2", Char(18) + "2"},
        // LeadingNumber passes over blanks wherever they stand, so a "+"
        // (already a space) between "%" and a digit does not stop the digit.
        DecodeCase{"%+4", Char(20) + " 4"},
        DecodeCase{"%3A%2F%2F", "://"},
        DecodeCase{"%", Char(16)},                      // a lone "%" at the end
        DecodeCase{"%%", Char(16) + Char(16)},
        DecodeCase{"%252B", "%2B"},                     // a produced "%" is never read again
        DecodeCase{"%1%41", Char(17) + "1A"},           // the digits left standing are text
        DecodeCase{"%1F", "/1F"},                       // code 31, the highest below 32
        DecodeCase{"%7F%80", Char(127) + Char(128)},
        DecodeCase{"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},  // UTF-8 bytes as they come
        DecodeCase{"%+", Char(16) + " "},
        DecodeCase{"%\n4", Char(20) + "\n4"},           // a line feed is passed over too
        DecodeCase{"a%20%20b+", "a  b "},
        DecodeCase{"%20%", " " + Char(16)},
        DecodeCase{"%4%", Char(20) + "4" + Char(16)}));

struct BoundCase {
  std::string text;
  std::size_t bound;
  std::string kept;
};

class BoundVisitorTextTable : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BoundVisitorTextTable, CutsAtTheBoundButNeverInsideACharacter) {
  std::string text = GetParam().text;
  BoundVisitorText(text, GetParam().bound);
  EXPECT_EQ(text, GetParam().kept) << GetParam().text << " at " << GetParam().bound;
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, BoundVisitorTextTable,
    ::testing::Values(
        BoundCase{"abcdef", 10, "abcdef"}, BoundCase{"abcdef", 6, "abcdef"},
        BoundCase{"abcdef", 4, "abcd"}, BoundCase{"abcdef", 0, ""},
        // Numeric character references stay whole or go whole.
        BoundCase{"ab&#233;cd", 4, "ab"}, BoundCase{"ab&#233;cd", 7, "ab"},
        BoundCase{"ab&#233;cd", 8, "ab&#233;"}, BoundCase{"ab&#233;cd", 9, "ab&#233;c"},
        BoundCase{"ab&#x1F600;", 10, "ab"}, BoundCase{"ab&#X1f600;", 3, "ab"},
        BoundCase{"&#233;&#233;", 9, "&#233;"},
        // Other "&" text is no reference and is cut where it stands.
        BoundCase{"ab&amp;cd", 4, "ab&a"}, BoundCase{"ab&#233cd", 5, "ab&#2"},
        BoundCase{"ab&#;cd", 4, "ab&#"},
        // UTF-8 sequences stay whole or go whole.
        BoundCase{"a\xC3\xA9" "b", 2, "a"}, BoundCase{"a\xC3\xA9" "b", 3, "a\xC3\xA9"},
        BoundCase{"ab\xE2\x82\xAC", 3, "ab"}, BoundCase{"ab\xE2\x82\xAC", 4, "ab"},
        BoundCase{"\xF0\x9F\x98\x80x", 1, ""}, BoundCase{"\xF0\x9F\x98\x80x", 3, ""},
        BoundCase{"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
        // 8-bit text that forms no UTF-8 sequence is cut where it stands.
        BoundCase{"caf\xE9\xE9\xE9", 4, "caf\xE9"},
        BoundCase{"ab\xA9\xA9\xA9\xA9", 4, "ab\xA9\xA9"},
        BoundCase{"a\xC3\xA9\xA9\xA9", 4, "a\xC3\xA9\xA9"}));

// The best of a few timings of decoding `raw` three times, in nanoseconds.
std::int64_t DecodeNanoseconds(const std::string& raw) {
  std::int64_t best = INT64_MAX;
  for (int trial = 0; trial < 7; ++trial) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      const std::string decoded = DecodeFormValue(raw);
      EXPECT_EQ(decoded.size(), raw.size() / 3);
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    best = std::min<std::int64_t>(
        best, std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
  }
  return std::max<std::int64_t>(best, 1);
}

// Decoding reads each character once: a value ten times as long costs about
// ten times as much (the margin is generous; rewriting the rest of the text
// at each "%" costs about a hundred times as much).
TEST(DecodeFormValueCost, TenTimesTheTextCostsAboutTenTimesAsMuch) {
  std::string shorter;
  for (int i = 0; i < 3'333; ++i) shorter += "%41";
  std::string longer;
  for (int i = 0; i < 33'330; ++i) longer += "%41";
  const std::int64_t shortCost = DecodeNanoseconds(shorter);
  const std::int64_t longCost = DecodeNanoseconds(longer);
  EXPECT_LT(longCost, 30 * shortCost) << "10k: " << shortCost << " ns, 100k: " << longCost << " ns";
}

}  // namespace
}  // namespace gabbleton::testing
