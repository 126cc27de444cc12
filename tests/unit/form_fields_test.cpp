// The field rule and DecodeFormValue (the request text ends where the
// body ends).
#include <gtest/gtest.h>

#include <array>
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

TEST(FormFields, ANameIsReadAtItsFirstOccurrenceEvenInsideAnotherField) {
  EXPECT_EQ(Read(Post("UserName=Message+Board&Message=hi"), {"UserName", "Message"}),
            (Values{"Message Board", "Board"}));
}

TEST(FormFields, NothingIsRequiredAroundTheName) {
  // The character behind the name is skipped, whatever it is.
  EXPECT_EQ(Read(Post("UserName:Bob"), {"UserName"}), (Values{"Bob"}));
  EXPECT_EQ(Read(Post("xUserName=Bob"), {"UserName"}), (Values{"Bob"}));
}

TEST(FormFields, LetterCaseCounts) {
  EXPECT_EQ(Read(Post("username=bob"), {"UserName"}), std::nullopt);
}

TEST(FormFields, TheSearchStartsAtTheEmptyLine) {
  const std::string request = "POST /Forum.X HTTP/1.0\r\nUserName: header\r\n\r\nForum_ID=1";
  EXPECT_EQ(Read(request, {"UserName"}), std::nullopt);
  EXPECT_EQ(Read(request, {"Forum_ID"}), (Values{"1"}));
  // With no empty line the search starts at the first character.
  EXPECT_EQ(Read("UserName=Bob&x", {"UserName"}), (Values{"Bob"}));
}

TEST(FormFields, AMissingFieldDropsTheRequestEvenWhenTheOthersAreThere) {
  EXPECT_EQ(Read(Post("Forum_ID=3&UserName=Ann"), {"Forum_ID", "UserName", "LastRead"}),
            std::nullopt);
  EXPECT_EQ(Read(Post(""), {"Forum_ID"}), std::nullopt);
}

TEST(FormFields, ANameFollowedByAnAmpersandFails) {
  EXPECT_THROW(Read(Post("Message&Time=1"), {"Message"}), Failure);
  // "=" and then "&" is an empty value.
  EXPECT_EQ(Read(Post("Message=&Time=1"), {"Message", "Time"}), (Values{"", "1"}));
}

TEST(FormFields, ANameThatEndsTheBodyFails) {
  EXPECT_THROW(Read(Post("Forum_ID=1&Time"), {"Time"}), Failure);
}

TEST(FormFields, NamesAreReadInListOrder) {
  // The failing name comes first: the failure, even though a later name is missing.
  EXPECT_THROW(Read(Post("A&x=1"), {"A", "B"}), Failure);
  // The missing name comes first: dropped, the failing one is never reached.
  EXPECT_EQ(Read(Post("A&x=1"), {"B", "A"}), std::nullopt);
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
    Part21, DecodeFormValueTable,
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
        DecodeCase{"%3A%2F%2F", "://"}));

}  // namespace
}  // namespace gabbleton::testing
