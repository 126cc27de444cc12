// Conversation mode reads names as people do, links web addresses, marks
// the rows that name their reader and keeps the open pages' people lists
// current: the real binary, its pages posted as a browser posts them, its
// streams read over raw sockets.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/raw_clients.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view LiveListStart = "<ol class=\"gb-live\" aria-live=\"polite\">\n";
constexpr std::string_view InUse = "is in use in this forum.";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string SelectionPage(int port, const std::string& name) {
  return BodyOf(Ask(port, PostRequest("/UserLogin.X", "UserName=" + UrlEncode(name) + "&Sex=F&Age=30")));
}

// The first forum's entry form of a selection page.
std::string EntryForm(const std::string& selection) {
  const auto start = selection.find("<form method=\"post\" action=");
  if (start == std::string::npos) return "";
  return selection.substr(start, selection.find("</form>", start) - start);
}

std::string SendEntry(int port, const std::string& selection, const Changes& changes = {}) {
  return Ask(port, PostRequest("/Forum.X", FormBody(HiddenFields(EntryForm(selection)), changes)));
}

struct Chatter {
  int port = 0;
  std::string page;
  std::string Field(const std::string& name) const { return FieldOf(page, name); }
};

Chatter Enter(int port, const std::string& name) {
  Chatter chatter{port, BodyOf(SendEntry(port, SelectionPage(port, name)))};
  EXPECT_TRUE(std::regex_match(chatter.Field("Key"), std::regex("[0-9a-f]{32}"))) << chatter.page;
  return chatter;
}

// Posts the page with a typed line (none: the page again); the page follows the answer.
std::string Send(Chatter& chatter, const std::string& message) {
  std::string body = FormBody(HiddenFields(chatter.page));
  body.append("&Message=").append(UrlEncode(message));
  const std::string answer = Ask(chatter.port, PostRequest("/Forum.X", body));
  if (FieldOf(BodyOf(answer), "Key") != "<missing>") chatter.page = BodyOf(answer);
  return answer;
}

std::string ListenRequest(const Chatter& chatter) {
  static const std::regex stream("data-stream=\"(Listen\\.X\\?[^\"]*)\"");
  std::smatch match;
  const std::string address =
      std::regex_search(chatter.page, match, stream) ? HtmlUnescape(match[1].str()) : "missing";
  return "GET /" + address + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
}

// The row of message `text` in a page or stream; empty when there is none.
std::string RowHolding(const std::string& text, const std::string& part) {
  for (auto end = text.find(part); end != std::string::npos; end = text.find(part, end + 1)) {
    const auto start = text.rfind("<li id=\"m", end);
    const auto stop = text.find("</li>", end);
    if (start != std::string::npos && stop != std::string::npos) {
      return text.substr(start, stop + 5 - start);
    }
  }
  return "";
}

using Stream = StreamReader;

void ExpectNotice(const std::string& answer, const std::string& text) {
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
  EXPECT_TRUE(IsWholeAnswer(answer)) << answer;
  EXPECT_TRUE(Contains(BodyOf(answer), text)) << answer;
  EXPECT_EQ(FieldOf(BodyOf(answer), "Key"), "<missing>") << answer;
}

ServerOptions ConversationOptions(const std::string& settings = "") {
  ServerOptions options;
  options.forums = "Forum#001=Chess Club\r\n";
  options.settings = "Conversation=1\r\nFloodLimit=0\r\n" + settings;
  return options;
}

TEST(NamesFolded, AVariantOfAPresentNameIsInUse) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter zoe = Enter(port, "Zo\u00eb");
  Stream watcher(port, ListenRequest(zoe));
  ASSERT_TRUE(watcher.WaitFor(LiveListStart, seconds(5)));

  const std::string variants[] = {
      "ZO\u00cb",                 // case beyond ASCII
      "Zoe\u0308",                // decomposed
      "ZOE\u0308",                // decomposed, upper
      "\uff3a\uff4f\u00eb",       // fullwidth letters
      "\u3000Zo\u00eb\u00a0",     // Unicode blanks around
      "Zo\u200b\u00eb",           // a zero-width space inside
      "\uff21dministrator",       // the operator's name, fullwidth
  };
  for (const std::string& name : variants) {
    SCOPED_TRACE(name);
    ExpectNotice(SendEntry(port, SelectionPage(port, name)), std::string(InUse));
    // Posted straight to the entry, past the selection page, it is the same.
    ExpectNotice(SendEntry(port, SelectionPage(port, "Someone"), {{"UserName", name}}),
                 std::string(InUse));
  }
  // A name that only looks alike to the folding's eye is another name.
  Chatter zoey = Enter(port, "Zoey");
  EXPECT_TRUE(Contains(zoey.page, "Message as <b>Zoey</b>")) << zoey.page;

  // Nothing was stored for the refused: the stream got Zoey's entering and
  // Zoë's line, numbered one after the other.
  Send(zoe, "still here");
  ASSERT_TRUE(watcher.WaitFor("still here</span></li>\n", seconds(5))) << watcher.bytes();
  static const std::regex row("<li id=\"m(\\d+)\"");
  std::vector<int> numbers;
  const std::string& bytes = watcher.bytes();
  for (std::sregex_iterator it(bytes.begin(), bytes.end(), row), end; it != end; ++it) {
    numbers.push_back(std::stoi((*it)[1].str()));
  }
  ASSERT_EQ(numbers.size(), 2U) << bytes;
  EXPECT_EQ(numbers[1], numbers[0] + 1) << bytes;
  EXPECT_TRUE(Contains(RowHolding(bytes, "entered"), "<b class=\"gb-name\">Zoey</b>")) << bytes;
}

TEST(NamesFolded, BlanksAroundAreDroppedAndUnreadableNamesRefused) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter ann = Enter(port, "\u3000 Ann\u00a0\u200b");
  EXPECT_TRUE(Contains(ann.page, "Message as <b>Ann</b>")) << ann.page;
  EXPECT_EQ(ann.Field("UserName"), "Ann");

  struct Refused {
    const char* what;
    std::string name;
    const char* words;
  };
  const Refused cases[] = {
      {"zero-width characters only", "\u200b\u200d\u2060", "can be seen"},
      {"soft hyphen and byte order mark", "\u00ad\ufeff", "can be seen"},
      {"Unicode spaces only", "\u3000\u2003", "can be seen"},
      {"a direction override", "Bob\u202egnp", "control characters"},
      {"a line break", "Bob\nAdministrator", "control characters"},
      {"not UTF-8", "Zo\xeb", "UTF-8"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer =
        Ask(port, PostRequest("/UserLogin.X", "UserName=" + UrlEncode(c.name) + "&Sex=F&Age=30"));
    ExpectNotice(answer, c.words);
    EXPECT_TRUE(Contains(BodyOf(answer), "<title>Name refused</title>")) << answer;
    EXPECT_FALSE(Contains(BodyOf(answer), "Forum_ID")) << answer;
    // Posted straight to the entry, it does not enter either, and is told why.
    const std::string entry = SendEntry(port, SelectionPage(port, "Carl"), {{"UserName", c.name}});
    ExpectNotice(entry, c.words);
    EXPECT_TRUE(Contains(BodyOf(entry), "<title>Name refused</title>")) << entry;
  }
  // Only Ann entered.
  const std::string page = BodyOf(Send(ann, ""));
  EXPECT_EQ(page.find("<li><b class=\"gb-name\">", page.find("<li><b class=\"gb-name\">Ann") + 1),
            std::string::npos)
      << page;
}

TEST(Links, AddressesAreLinksOnPageAndStreamAndOtherSchemesText) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");
  Chatter bob = Enter(port, "Bob");
  Stream bobs(port, ListenRequest(bob));
  ASSERT_TRUE(bobs.WaitFor(LiveListStart, seconds(5)));

  Send(alice,
       "see https://example.org/a?b=1&c=<2>. or (http://example.org/Go_(game)) "
       "not javascript:alert(1) nor data:text/html,<b>x</b> nor \"http://x.org/\"onclick=\"y\" end");
  const std::string text =
      "see <a href=\"https://example.org/a?b=1&amp;c=\" rel=\"nofollow noopener ugc\" "
      "target=\"_blank\">https://example.org/a?b=1&amp;c=</a>&lt;2&gt;. or "
      "(<a href=\"http://example.org/Go_(game)\" rel=\"nofollow noopener ugc\" "
      "target=\"_blank\">http://example.org/Go_(game)</a>) not javascript:alert(1) nor "
      "data:text/html,&lt;b&gt;x&lt;/b&gt; nor &quot;<a href=\"http://x.org/\" "
      "rel=\"nofollow noopener ugc\" target=\"_blank\">http://x.org/</a>&quot;onclick=&quot;y&quot; "
      "end</span></li>";
  ASSERT_TRUE(bobs.WaitFor(" end</span></li>\n", seconds(5))) << bobs.bytes();
  EXPECT_TRUE(Contains(bobs.bytes(), text)) << bobs.bytes();
  EXPECT_TRUE(Contains(BodyOf(Send(bob, "")), text)) << bob.page;
  for (const std::string& shown : {bobs.bytes(), bob.page}) {
    EXPECT_FALSE(Contains(shown, "href=\"javascript")) << shown;
    EXPECT_FALSE(Contains(shown, "href=\"data")) << shown;
    EXPECT_FALSE(Contains(shown, "<b>x</b>")) << shown;
  }
}

TEST(Mentions, MarkedOnTheNamedReadersPageAndStreamOnly) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");
  Chatter bob = Enter(port, "Bob");
  Chatter carol = Enter(port, "Carol");
  Chatter zoe = Enter(port, "Zo\u00eb");
  Stream alices(port, ListenRequest(alice));
  Stream bobs(port, ListenRequest(bob));
  Stream carols(port, ListenRequest(carol));
  Stream zoes(port, ListenRequest(zoe));
  for (Stream* stream : {&alices, &bobs, &carols, &zoes}) {
    ASSERT_TRUE(stream->WaitFor(LiveListStart, seconds(5)));
  }

  Send(alice, "hello BOB and ZO\u00cb, not bobby");
  Send(carol, "bobby and zoetrope name nobody; alice's own words name Alice");
  const std::string first = "not bobby</span></li>\n";
  const std::string second = "name Alice</span></li>\n";
  for (Stream* stream : {&alices, &bobs, &carols, &zoes}) {
    ASSERT_TRUE(stream->WaitFor(second, seconds(5))) << stream->bytes();
  }
  const std::string marked = " gb-mention\"><span class=\"gb-mark\">New</span> <span class=\"gb-mark "
                             "gb-mention-mark\">Mentions you</span> ";
  // Bob and Zoë are named by the first, Alice by the second; Carol by none.
  EXPECT_TRUE(Contains(RowHolding(bobs.bytes(), "not bobby"), marked)) << bobs.bytes();
  EXPECT_TRUE(Contains(RowHolding(zoes.bytes(), "not bobby"), marked)) << zoes.bytes();
  EXPECT_FALSE(Contains(RowHolding(alices.bytes(), "not bobby"), "gb-mention")) << alices.bytes();
  EXPECT_FALSE(Contains(RowHolding(carols.bytes(), "not bobby"), "gb-mention")) << carols.bytes();
  EXPECT_TRUE(Contains(RowHolding(alices.bytes(), "name Alice"), marked)) << alices.bytes();
  for (Stream* stream : {&bobs, &carols, &zoes}) {
    EXPECT_FALSE(Contains(RowHolding(stream->bytes(), "name Alice"), "gb-mention")) << stream->bytes();
  }
  // The others share one row; the marked one differs only by its mark.
  std::string unmarked = RowHolding(bobs.bytes(), "not bobby");
  unmarked.replace(unmarked.find(marked), marked.size(),
                   "\"><span class=\"gb-mark\">New</span> ");
  EXPECT_EQ(unmarked, RowHolding(carols.bytes(), "not bobby"));
  EXPECT_EQ(RowHolding(alices.bytes(), "not bobby"), RowHolding(carols.bytes(), "not bobby"));

  // Their pages mark the same rows, for their readers only.
  Send(bob, "");
  Send(carol, "");
  Send(alice, "");
  EXPECT_TRUE(Contains(RowHolding(bob.page, "not bobby"), " gb-mention\">")) << bob.page;
  EXPECT_TRUE(Contains(RowHolding(bob.page, "not bobby"), "Mentions you")) << bob.page;
  EXPECT_FALSE(Contains(RowHolding(carol.page, "not bobby"), "gb-mention")) << carol.page;
  EXPECT_FALSE(Contains(carol.page, "Mentions you")) << carol.page;
  EXPECT_TRUE(Contains(RowHolding(alice.page, "name Alice"), " gb-mention\">")) << alice.page;
  EXPECT_FALSE(Contains(RowHolding(alice.page, "not bobby"), "gb-mention")) << alice.page;
}

// The server's own lines ("...has entered the Forum") are no one's words:
// a reader named Forum is not marked by them, on the stream or the page.
TEST(Mentions, TheServersOwnLinesMarkNobody) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter forum = Enter(port, "Forum");
  Stream forums(port, ListenRequest(forum));
  ASSERT_TRUE(forums.WaitFor(LiveListStart, seconds(5)));
  Chatter bob = Enter(port, "Bob");
  Send(bob, "the forum is quiet");
  ASSERT_TRUE(forums.WaitFor("the forum is quiet</span></li>\n", seconds(5))) << forums.bytes();
  EXPECT_FALSE(Contains(RowHolding(forums.bytes(), "...has entered the Forum"), "gb-mention"))
      << forums.bytes();
  // Bob's own words do name Forum: the mark is still given where it is due.
  EXPECT_TRUE(Contains(RowHolding(forums.bytes(), "the forum is quiet"), "gb-mention")) << forums.bytes();
  const std::string page = BodyOf(Send(forum, ""));
  EXPECT_FALSE(Contains(RowHolding(page, "...has entered the Forum"), "gb-mention")) << page;
}

// A person's entry in a people list or stream line: its id and the text
// after the name ("here", or "idle since ...").
struct PersonEntry {
  std::string id;
  std::string state;
};

std::optional<PersonEntry> EntryOf(const std::string& text, const std::string& name) {
  const std::regex entry("<li id=\"(gb-p[0-9]+-[0-9]+)\" class=\"gb-person[^\"]*\" data-person=\"[0-9]+\">"
                         "<b class=\"gb-name\">" + name + "</b> <span class=\"(gb-here|gb-idle)\">");
  std::optional<PersonEntry> last;
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
    last = PersonEntry{(*it)[1].str(), (*it)[2].str()};
  }
  return last;
}

TEST(PeopleLive, EntriesLeavesAndIdlenessReachTheOpenPages) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");
  Stream watcher(port, ListenRequest(alice));
  ASSERT_TRUE(watcher.WaitFor(LiveListStart, seconds(5))) << watcher.bytes();
  // The page's list was current: the stream sends no list of its own.
  EXPECT_EQ(PeopleLinesOf(watcher.bytes()), "") << watcher.bytes();

  // An entry reaches the open page after the row that says so.
  Chatter bob = Enter(port, "Bob");
  ASSERT_TRUE(watcher.WaitFor("<b class=\"gb-name\">Bob</b> <span class=\"gb-here\">", seconds(5)))
      << watcher.bytes();
  const std::optional<PersonEntry> bobs = EntryOf(watcher.bytes(), "Bob");
  ASSERT_TRUE(bobs.has_value()) << watcher.bytes();
  EXPECT_LT(watcher.bytes().find("...has entered the Forum"), watcher.bytes().find(bobs->id));
  // Bob's page lists Alice, whose stream is open, as here: no idle seconds.
  const std::optional<PersonEntry> alices = EntryOf(bob.page, "Alice");
  ASSERT_TRUE(alices.has_value()) << bob.page;
  EXPECT_EQ(alices->state, "gb-here");
  EXPECT_FALSE(Contains(bob.page, " s</span>")) << bob.page;

  // Without a stream, Carol turns idle once she has been quiet 10 s: the
  // stream is told, with the time she was last seen, which never goes stale.
  Chatter carol = Enter(port, "Carol");
  ASSERT_TRUE(watcher.WaitFor("<b class=\"gb-name\">Carol</b> <span class=\"gb-idle\">idle since <time",
                              seconds(25)))
      << watcher.bytes();

  // A Leave takes Bob's entry away: the line hides it in a frame without a
  // script, and names it for a page's script.
  const std::string body = FormBody(HiddenFields(bob.page)) + "&Message=&Leave=1";
  const std::string left = Ask(port, PostRequest("/Forum.X", body));
  ASSERT_TRUE(Contains(left, "You left")) << left;
  const std::string gone = "hidden><style>#" + EntryOf(watcher.bytes(), "Bob")->id + "{display:none}</style></li>\n";
  ASSERT_TRUE(watcher.WaitFor(gone, seconds(5))) << watcher.bytes();
  EXPECT_TRUE(Contains(watcher.bytes(), "class=\"gb-person-gone\" data-person=\"2\""));
  EXPECT_LT(watcher.bytes().find("...has left the Forum"), watcher.bytes().find(gone));
  const std::string fresh = BodyOf(Send(alice, ""));
  EXPECT_FALSE(EntryOf(fresh, "Bob").has_value()) << fresh;
  EXPECT_TRUE(EntryOf(fresh, "Carol").has_value()) << fresh;

  // A frame without a script asks with no list of its own: its head names
  // everyone under the list's heading.
  static const std::regex people("&People=[0-9]+");
  std::string frame = std::regex_replace(ListenRequest(alice), people, "");
  Stream framed(port, frame);
  ASSERT_TRUE(framed.WaitFor("data-people=\"head\"", seconds(5))) << framed.bytes();
  ASSERT_TRUE(framed.WaitFor("<b class=\"gb-name\">Carol</b>", seconds(5))) << framed.bytes();
  EXPECT_TRUE(EntryOf(framed.bytes(), "Alice").has_value()) << framed.bytes();
  EXPECT_FALSE(EntryOf(framed.bytes(), "Bob").has_value()) << framed.bytes();
}

}  // namespace
}  // namespace gabbleton::e2e
