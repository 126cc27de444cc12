// The forum's name put into a theme's header where the theme marks it, as
// text, and nowhere else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversation/theme_marks.h"

namespace gabbleton::testing {
namespace {

TEST(NameTheForumTest, FillsMarkedElementsOnly) {
  struct Case {
    std::string header;
    std::string name;
    std::string named;
  };
  const std::vector<Case> cases = {
      // The theme's own shape: title and heading both name the forum.
      {"<html><head><title data-gb-forum>Gabbleton</title></head><body>"
       "<h1 class=\"gb-title\" data-gb-forum>Gabbleton</h1>",
       "Chess",
       "<html><head><title data-gb-forum>Chess</title></head><body>"
       "<h1 class=\"gb-title\" data-gb-forum>Chess</h1>"},
      // The name is text, never markup; numeric references stay as typed.
      {"<h1 data-gb-forum>Gabbleton</h1>", "Tom & Jerry's <b>\"Caf&#233;\"</b>",
       "<h1 data-gb-forum>Tom &amp; Jerry's &lt;b&gt;&quot;Caf&#233;&quot;&lt;/b&gt;</h1>"},
      // No name: the theme's text stays.
      {"<h1 data-gb-forum>Gabbleton</h1>", "", "<h1 data-gb-forum>Gabbleton</h1>"},
      // Unmarked elements keep their text.
      {"<title>Gabbleton</title><h1 class=\"gb-title\">Gabbleton</h1>", "Chess",
       "<title>Gabbleton</title><h1 class=\"gb-title\">Gabbleton</h1>"},
      // Written in any case, with a value, after a quoted ">", before other attributes.
      {"<H1 DATA-GB-FORUM=\"\" class=x>Gabbleton</H1><p title='a>b' data-gb-forum>x</p>"
       "<span data-gb-forum/>y",
       "Go", "<H1 DATA-GB-FORUM=\"\" class=x>Go</H1><p title='a>b' data-gb-forum>Go</p>"
             "<span data-gb-forum/>Go"},
      // Only the text up to the next tag is the element's text; an empty one is filled.
      {"<h1 data-gb-forum></h1><h2 data-gb-forum>A<b>B</b></h2><p data-gb-forum>end", "Go",
       "<h1 data-gb-forum>Go</h1><h2 data-gb-forum>Go<b>B</b></h2><p data-gb-forum>Go"},
      // Look-alikes: a value, a longer name, a comment, style, script, an end tag.
      {"<h1 title=\"data-gb-forum\" data-gb-forum-x>G</h1><!-- <h1 data-gb-forum>G</h1> -->"
       "<style>h1[data-gb-forum]{color:red}</style>"
       "<script>if (a<b) x='<p data-gb-forum>G';</script></h1 data-gb-forum>G",
       "Go",
       "<h1 title=\"data-gb-forum\" data-gb-forum-x>G</h1><!-- <h1 data-gb-forum>G</h1> -->"
       "<style>h1[data-gb-forum]{color:red}</style>"
       "<script>if (a<b) x='<p data-gb-forum>G';</script></h1 data-gb-forum>G"},
      // Unfinished markup at the end is left as it is.
      {"<h1 data-gb-forum", "Go", "<h1 data-gb-forum"},
      {"<p>a <", "Go", "<p>a <"},
      {"<!-- <h1 data-gb-forum>G", "Go", "<!-- <h1 data-gb-forum>G"},
      {"<style><h1 data-gb-forum>G", "Go", "<style><h1 data-gb-forum>G"},
      {"", "Go", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameTheForum(c.header, c.name), c.named) << c.header;
  }
}

}  // namespace
}  // namespace gabbleton::testing
