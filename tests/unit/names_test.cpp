// Names as people read them: the folded form names are compared in, the
// trimmed form shown, the names refused, and a name found as a word.
#include <gtest/gtest.h>

#include <string>

#include "conversation/names.h"

namespace gabbleton::testing {
namespace {

struct FoldCase {
  const char* what;
  std::string a;
  std::string b;
  bool same;
};

TEST(FoldedName, NamesThatReadTheSameAreTheSame) {
  const FoldCase cases[] = {
      {"ASCII case", "Zoe", "ZOE", true},
      {"case beyond ASCII", "Zo\u00eb", "ZO\u00cb", true},
      {"composed and decomposed", "Zoe\u0308", "Zo\u00eb", true},
      {"decomposed, upper", "ZOE\u0308", "zo\u00eb", true},
      {"fullwidth letters", "\uff3a\uff4f\uff45", "zoe", true},
      {"ligature", "\ufb01sh", "FISH", true},
      {"German sharp s folds to ss", "Stra\u00dfe", "STRASSE", true},
      {"Greek final sigma", "\u03a3\u039f\u03a6\u0399\u0391", "\u03c3\u03bf\u03c6\u03b9\u03b1", true},
      {"ASCII blanks around", "  Zoe\t", "zoe", true},
      {"Unicode spaces around", "\u3000Zoe\u00a0\u2003", "zoe", true},
      {"zero-width space inside", "Zo\u200be", "Zoe", true},
      {"soft hyphen inside", "Zo\u00ade", "Zoe", true},
      {"zero-width joiner at the end", "Zoe\u200d", "Zoe", true},
      {"a different letter", "Zoe", "Zoa", false},
      {"accent counts", "Zoe", "Zo\u00eb", false},
      {"a blank inside counts", "Zo e", "Zoe", false},
      {"Cyrillic look-alike stays apart", "\u0410nna", "Anna", false},
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(FoldedName(c.a) == FoldedName(c.b), c.same) << c.what;
    EXPECT_EQ(SameFoldedName(c.a, c.b), c.same) << c.what;
  }
}

TEST(FoldedName, GivesTheComparedForm) {
  EXPECT_EQ(FoldedName(" ZO\u00cb "), "zo\u00eb");
  EXPECT_EQ(FoldedName("\uff21\uff42"), "ab");
  EXPECT_EQ(FoldedName(""), "");
  // Not UTF-8: ASCII letters fold, the other bytes stay as they are.
  EXPECT_EQ(FoldedName(" Z\xffO "), "z\xffo");
}

TEST(TrimmedName, DropsBlanksAroundOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Zoe  ", "Zoe"},
      {"\u3000Zo\u00eb\u00a0", "Zo\u00eb"},
      {"\u200bZoe\ufeff", "Zoe"},
      {"Jean Paul", "Jean Paul"},
      {"Jean\u00a0Paul", "Jean\u00a0Paul"},
      {" \u2003 ", ""},
      {" \xffZ ", "\xffZ"},
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(TrimmedName(given), shown) << given;
}

struct RefusalCase {
  const char* what;
  std::string name;
  bool utf8Pages;
  bool refused;
};

TEST(NameRefusal, ControlsInvisibleOnlyAndBrokenUtf8) {
  const RefusalCase cases[] = {
      {"plain", "Zoe", true, false},
      {"accented", "Zo\u00eb", true, false},
      {"emoji with a joiner inside", "\U0001F469\u200d\U0001F4BB Ann", true, false},
      {"blank inside", "Jean Paul", true, false},
      {"line feed", "Zoe\nAdmin", true, true},
      {"tab inside", "Zo\te", true, true},
      {"escape", "Zoe\x1b[31m", true, true},
      {"delete", "Zoe\x7f", true, true},
      {"C1 control", "Zoe\u0085", true, true},
      {"line separator", "Zoe\u2028", true, true},
      {"right-to-left override", "Zoe\u202egnp.exe", true, true},
      {"isolate", "\u2067Zoe", true, true},
      {"zero-width space only", "\u200b", true, true},
      {"joiners and word joiner only", "\u200d\u200c\u2060", true, true},
      {"byte order mark and soft hyphen", "\ufeff\u00ad", true, true},
      {"spaces only", "\u3000\u00a0 ", true, true},
      {"empty", "", true, true},
      {"not UTF-8 on UTF-8 pages", "Zo\xeb", true, true},
      {"truncated sequence", "Zo\xc3", true, true},
      {"overlong slash", "Zo\xc0\xaf", true, true},
      {"Latin-1 on Latin-1 pages", "Zo\xeb", false, false},
      {"a control on Latin-1 pages", "Zo\x01", false, true},
  };
  for (const RefusalCase& c : cases) {
    const std::string why = NameRefusal(c.name, c.utf8Pages);
    EXPECT_EQ(!why.empty(), c.refused) << c.what;
    if (c.refused) {
      EXPECT_GT(why.size(), 20U) << c.what << ": said in words";
    }
  }
}

struct WordCase {
  const char* what;
  std::string text;
  std::string name;
  bool named;
};

TEST(NamesAsWord, WholeWordsOfTheFoldedText) {
  const WordCase cases[] = {
      {"alone", "zoe", "zoe", true},
      {"at the start", "Zoe, look", "zoe", true},
      {"at the end", "hello ZOE!", "zoe", true},
      {"folded text and name", "hi ZO\u00cb.", "Zoe\u0308", true},
      {"fullwidth in the text", "hi \uff3a\uff4f\uff45", "zoe", true},
      {"after an at sign", "@zoe thanks", "zoe", true},
      {"two words", "ask jean paul now", "Jean Paul", true},
      {"inside a word", "zoetrope", "zoe", false},
      {"end of a word", "chloe", "loe", false},
      {"accent follows", "Zo\u00eb", "zo", false},
      {"digit follows", "zoe2 is here", "zoe", false},
      {"underscore before", "my_zoe", "zoe", false},
      {"second place counts", "zoetrope and zoe", "zoe", true},
      {"not there", "hello all", "zoe", false},
      {"empty name", "hello", "", false},
  };
  for (const WordCase& c : cases) {
    EXPECT_EQ(NamesAsWord(FoldedName(c.text), FoldedName(c.name)), c.named) << c.what;
  }
}

}  // namespace
}  // namespace gabbleton::testing
