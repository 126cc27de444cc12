// Addresses in visitors' text as conversation rows show them: only http and
// https become links, the sentence around keeps its punctuation, and nothing
// a visitor writes becomes markup.
#include <gtest/gtest.h>

#include <string>

#include "conversation/links.h"
#include "pages/escape.h"

namespace gabbleton::testing {
namespace {

std::string Link(const std::string& escaped) {
  return "<a href=\"" + escaped + "\" rel=\"nofollow noopener ugc\" target=\"_blank\">" + escaped +
         "</a>";
}

struct LinkCase {
  const char* what;
  std::string text;
  std::string shown;
};

TEST(LinkedText, FindsAddressesAndEscapesEachPiece) {
  const LinkCase cases[] = {
      {"no address", "hello <b>all</b>", "hello &lt;b&gt;all&lt;/b&gt;"},
      {"http", "see http://example.org/a", "see " + Link("http://example.org/a")},
      {"https", "https://example.org", Link("https://example.org")},
      {"scheme in capitals", "HTTPS://Example.org/X", Link("HTTPS://Example.org/X")},
      {"full stop after", "go to http://example.org.", "go to " + Link("http://example.org") + "."},
      {"several stops after", "http://example.org/?!...", Link("http://example.org/") + "?!..."},
      {"comma, semicolon, colon", "http://a.org, http://b.org; http://c.org:",
       Link("http://a.org") + ", " + Link("http://b.org") + "; " + Link("http://c.org") + ":"},
      {"in brackets", "(see http://example.org/x)",
       "(see " + Link("http://example.org/x") + ")"},
      {"bracket of its own kept", "http://en.wikipedia.org/wiki/Go_(game)",
       Link("http://en.wikipedia.org/wiki/Go_(game)")},
      {"own bracket kept, sentence's dropped", "(http://w.org/Go_(game)).",
       "(" + Link("http://w.org/Go_(game)") + ")."},
      {"square bracket", "[http://example.org]", "[" + Link("http://example.org") + "]"},
      {"ampersand escaped in href and text", "http://e.org/?a=1&b=2",
       Link("http://e.org/?a=1&amp;b=2")},
      {"a character reference at the end stays", "http://e.org/caf&#233;",
       Link("http://e.org/caf&#233;")},
      {"markup ends the address", "http://e.org/<script>alert(1)</script>",
       Link("http://e.org/") + "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a quote ends the address", "http://e.org/\"onmouseover=\"x",
       Link("http://e.org/") + "&quot;onmouseover=&quot;x"},
      {"apostrophe inside is plain", "http://e.org/O'Brien", Link("http://e.org/O'Brien")},
      {"javascript stays text", "javascript:alert(1)", "javascript:alert(1)"},
      {"javascript with markup stays escaped text", "javascript:alert(\"<x>\")",
       "javascript:alert(&quot;&lt;x&gt;&quot;)"},
      {"data stays text", "data:text/html,<b>x</b>", "data:text/html,&lt;b&gt;x&lt;/b&gt;"},
      {"ftp stays text", "ftp://example.org/f", "ftp://example.org/f"},
      {"a scheme glued to a word", "xhttp://example.org", "xhttp://example.org"},
      {"a link after another scheme's colon",
       "javascript:http://e.org", "javascript:" + Link("http://e.org")},
      {"no host", "http:// and https://", "http:// and https://"},
      {"only punctuation after the scheme", "http://.", "http://."},
      {"two links", "a http://one.org b https://two.org/x c",
       "a " + Link("http://one.org") + " b " + Link("https://two.org/x") + " c"},
      {"IPv6 host", "http://[2001:db8::1]:8080/", Link("http://[2001:db8::1]:8080/")},
      {"non-ASCII path", "http://e.org/Zo\u00eb", Link("http://e.org/Zo\u00eb")},
      {"line break ends it", "http://e.org\nnext", Link("http://e.org") + "\nnext"},
  };
  for (const LinkCase& c : cases) EXPECT_EQ(LinkedText(c.text), c.shown) << c.what;
}

TEST(LinkedText, WithoutAddressesIsTheEscapedText) {
  const std::string texts[] = {"plain", "a < b & c > \"d\"", "caf&#233; &#x1F600;", "ftp://x"};
  for (const std::string& text : texts) EXPECT_EQ(LinkedText(text), EscapeHtml(text)) << text;
}

TEST(LinkedText, LongAddressesStayBounded) {
  // A message is at most 1000 characters; the row grows by a bounded factor.
  const std::string longAddress = "http://e.org/" + std::string(987, 'a');
  const std::string shown = LinkedText(longAddress);
  EXPECT_EQ(shown, Link(longAddress));
  std::string manyLinks;
  while (manyLinks.size() + 9 <= 1000) manyLinks.append("http://a ");
  std::string ampersands = "http://e.org/" + std::string(987, '&');
  for (const std::string& text : {longAddress, manyLinks, ampersands}) {
    const std::string out = LinkedText(text);
    EXPECT_LT(out.size(), 12 * text.size()) << text.substr(0, 20);
    EXPECT_EQ(out.find("<script"), std::string::npos);
  }
  EXPECT_EQ(LinkedText(manyLinks).find("<a href=\"http://a\""), 0U);
}

}  // namespace
}  // namespace gabbleton::testing
