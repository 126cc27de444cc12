// Abuse from outside: a poster who floods a forum, a kicked visitor's old
// page, bots that try to fill a forum from a few addresses, a newcomer under
// the operator's name, and activity logs that cannot be written. The real
// binary over raw HTTP from chosen loopback addresses, the operator's side
// through `gabbleton ctl`.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/raw_clients.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The command must succeed; gives its output.
std::string CtlOk(const ServerProcess& server, const std::vector<std::string>& args) {
  const CtlRun result = RunCtl(server, args);
  EXPECT_EQ(result.status, 0) << result.out;
  return result.out;
}

// How many participants `ctl participants` lists for the forum (one a line).
int ParticipantCount(const ServerProcess& server, const std::string& forum = "0") {
  return CountOf(CtlOk(server, {"participants", forum}), "\n");
}

// ---- The classic forum page ----

// A participant of the classic exchange as its browser knows it: the fields
// of its latest forum page.
struct Visitor {
  int port = 0;
  std::string source;
  std::string name;  // as the form posts it (URL-encoded)
  std::string userId = "-1";
  std::string lastRead = "0";
};

// Enters a forum as a newcomer; the whole answer. The visitor takes the
// page's fields when it got a forum page.
std::string Enter(Visitor& visitor, const std::string& forum = "0",
                  const std::string& extraHeaders = "") {
  const std::string answer =
      Ask(visitor.port,
          PostRequest("/Forum.X", ChatBody(visitor.name, "0", "", "-1", "NEWUSER", forum), extraHeaders),
          visitor.source);
  const std::string page = BodyOf(answer);
  if (Hidden(page, "User_ID") != "<missing>") {
    visitor.userId = Hidden(page, "User_ID");
    visitor.lastRead = Hidden(page, "LastRead");
  }
  return answer;
}

// Posts a message (URL-encoded) from the visitor's latest page; the whole answer.
std::string Post(Visitor& visitor, const std::string& message) {
  const std::string answer =
      Ask(visitor.port,
          PostRequest("/Forum.X",
                      ChatBody(visitor.name, visitor.lastRead, message, visitor.userId, NowTextAgo(0))),
          visitor.source);
  const std::string lastRead = Hidden(BodyOf(answer), "LastRead");
  if (lastRead != "<missing>") visitor.lastRead = lastRead;
  return answer;
}

// The spacer row the messages' rows follow on a forum page.
const std::string RowsStart = "<TR><TD COLSPAN=2 HEIGHT=15></TD></TR>";

std::string FloodRow(const std::string& limit) {
  return "<TR><TD></TD><TD><I>Not stored: " + limit + ". Please wait a moment.</I></TD></TR>";
}

// A framed notice of the classic exchange: a whole answer whose page leads
// back to the login form and carries no forum form.
void ExpectClassicNotice(const std::string& answer, const std::string& text, int port) {
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
  EXPECT_TRUE(IsWholeAnswer(answer)) << answer;
  const std::string body = BodyOf(answer);
  EXPECT_TRUE(body.starts_with("<HR><FONT SIZE=+2>")) << answer;
  EXPECT_TRUE(Contains(body, text)) << answer;
  EXPECT_TRUE(std::regex_search(
      body, std::regex("<BR>Please use the <A HREF=\"http://[0-9.]+:" + std::to_string(port) + "/Gabbleton/\">")))
      << answer;
  EXPECT_EQ(Hidden(body, "User_ID"), "<missing>") << answer;
}

ServerOptions ForumOptions(const std::string& settings) {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  options.settings = settings;
  return options;
}

TEST(AbuseFlood, ABurstStoresAtMostTheLimitAndEachRefusedPageSaysSo) {
  ServerProcess server(ForumOptions("FloodLimit=5/10\r\n"));
  const int port = server.port();
  // Ann's bot and a second name it holds share one address; Carol has her own.
  Visitor ann{port, "127.0.0.2", "Ann"};
  Visitor bob{port, "127.0.0.2", "Bob"};
  Visitor carol{port, "127.0.0.3", "Carol"};
  for (Visitor* v : {&ann, &bob, &carol}) ASSERT_NE(Hidden(BodyOf(Enter(*v)), "User_ID"), "<missing>");
  const std::string notice = FloodRow("at most 5 messages in 10 seconds");

  // 50 posts in 5 seconds, well inside one 10-second window.
  const auto start = Clock::now();
  std::vector<std::string> stored;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_until(start + milliseconds(100 * i));
    const std::string text = "burst+" + std::to_string(i);
    const std::string answer = Post(ann, text);
    // The server counts whole seconds: past 8 s a post may rightly be stored again.
    const bool inWindow = Clock::now() - start < seconds(8);
    SCOPED_TRACE(i);
    ASSERT_TRUE(IsWholeAnswer(answer)) << answer;
    const std::string page = BodyOf(answer);
    ASSERT_NE(Hidden(page, "User_ID"), "<missing>") << answer;
    const bool refused = Contains(page, notice);
    if (inWindow) {
      EXPECT_EQ(refused, i >= 5) << page;
    }
    if (refused) {
      // The notice is the first row, and only the poster's page shows the message.
      EXPECT_TRUE(Contains(page, RowsStart + notice)) << page;
      EXPECT_FALSE(Contains(page, "<TD>burst " + std::to_string(i) + "</TD>")) << page;
    } else {
      EXPECT_TRUE(Contains(page, "<TD>burst " + std::to_string(i) + "</TD>")) << page;
      stored.push_back("burst " + std::to_string(i));
    }
    if (i == 5) {
      // Each participant has a count of their own, so a second person on the
      // bot's address (people behind one NAT) and another address still post.
      const std::string bobs = BodyOf(Post(bob, "from+Bob"));
      EXPECT_FALSE(Contains(bobs, notice)) << bobs;
      EXPECT_TRUE(Contains(bobs, "<TD>from Bob</TD>")) << bobs;
      const std::string carols = BodyOf(Post(carol, "from+Carol"));
      EXPECT_FALSE(Contains(carols, notice)) << carols;
      EXPECT_TRUE(Contains(carols, "<TD>from Carol</TD>")) << carols;
    }
  }
  EXPECT_LE(stored.size(), 5u);

  // The forum as the operator sees it: exactly what the answers said was stored.
  const std::string messages = CtlOk(server, {"messages", "0"});
  EXPECT_EQ(CountOf(messages, ": burst "), static_cast<int>(stored.size())) << messages;
  for (const std::string& text : stored) EXPECT_TRUE(Contains(messages, ": " + text + "\n")) << messages;
  EXPECT_TRUE(Contains(messages, " Bob: from Bob\n")) << messages;
  EXPECT_TRUE(Contains(messages, " Carol: from Carol\n")) << messages;
  // A newcomer's page never shows a refused post.
  Visitor dan{port, "127.0.0.4", "Dan"};
  const std::string fresh = BodyOf(Enter(dan));
  EXPECT_EQ(CountOf(fresh, "<TD>burst "), static_cast<int>(stored.size())) << fresh;
}

TEST(AbuseFlood, PostingEveryThreeSecondsIsNeverRefused) {
  // Four in any ten seconds: five posts three seconds apart fit only while
  // the oldest leaves the window.
  ServerProcess server(ForumOptions("FloodLimit=4/10\r\n"));
  Visitor ann{server.port(), "127.0.0.2", "Ann"};
  ASSERT_NE(Hidden(BodyOf(Enter(ann)), "User_ID"), "<missing>");
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_until(start + seconds(3 * i));
    SCOPED_TRACE(i);
    const std::string page = BodyOf(Post(ann, "steady+" + std::to_string(i)));
    EXPECT_FALSE(Contains(page, "Not stored")) << page;
    EXPECT_TRUE(Contains(page, "<TD>steady " + std::to_string(i) + "</TD>")) << page;
  }
  const std::string messages = CtlOk(server, {"messages", "0"});
  EXPECT_EQ(CountOf(messages, ": steady "), 5) << messages;
}

TEST(AbuseKick, AKickedPageStoresNothingUntilANewcomerTakesTheSlot) {
  ServerProcess server(ForumOptions(""));
  const int port = server.port();
  Visitor ann{port, "", "Ann"};
  Visitor bob{port, "", "Bob"};
  ASSERT_NE(Hidden(BodyOf(Enter(ann)), "User_ID"), "<missing>");
  ASSERT_NE(Hidden(BodyOf(Enter(bob)), "User_ID"), "<missing>");
  ASSERT_EQ(CtlOk(server, {"kick", "0", ann.userId}), "participant " + ann.userId + " removed\n");

  // Her open page goes on posting as if nothing happened: a message, a
  // refresh, and a page that would store the entering message again.
  for (const auto& [lastRead, message] : std::vector<std::pair<std::string, std::string>>{
           {ann.lastRead, "after+the+kick"}, {ann.lastRead, ""}, {"0", "back+again"}}) {
    SCOPED_TRACE(lastRead + " " + message);
    Visitor page = ann;
    page.lastRead = lastRead;
    ExpectClassicNotice(Post(page, message), "You have timed out", port);
  }
  const std::string messages = CtlOk(server, {"messages", "0"});
  EXPECT_FALSE(Contains(messages, "after the kick")) << messages;
  EXPECT_FALSE(Contains(messages, "back again")) << messages;
  EXPECT_EQ(CountOf(messages, "...has entered the Forum"), 2) << messages;
  EXPECT_EQ(ParticipantCount(server), 1);

  // A newcomer takes the free slot; pages naming it are the newcomer's.
  Visitor carol{port, "", "Carol"};
  ASSERT_NE(Hidden(BodyOf(Enter(carol)), "User_ID"), "<missing>");
  ASSERT_EQ(carol.userId, ann.userId);
  const std::string carols = BodyOf(Post(carol, "in+the+old+slot"));
  EXPECT_TRUE(Contains(carols, "<TD>in the old slot</TD>")) << carols;
  EXPECT_TRUE(Contains(CtlOk(server, {"messages", "0"}), ": in the old slot\n"));

  // A restart empties the forums but is no kick: a page from before it posts.
  CtlOk(server, {"restart"});
  // (The emptied store numbers from 1 again, below the page's LastRead, so
  // the answer lists nothing new; the operator sees the message.)
  const std::string bobs = BodyOf(Post(bob, "after+the+restart"));
  EXPECT_EQ(Hidden(bobs, "User_ID"), bob.userId) << bobs;
  EXPECT_FALSE(Contains(bobs, "You have timed out")) << bobs;
  EXPECT_TRUE(Contains(CtlOk(server, {"messages", "0"}), ": after the restart\n"));
}

TEST(AbuseShare, BotsFromAFewAddressesLeaveRoomForANewcomer) {
  struct Case {
    std::vector<std::string> sources;  // the bots', in turn
    int admitted;                      // 10 per address by default
  };
  const std::vector<Case> cases = {
      {{"127.0.0.2"}, 10},
      {{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sources.size());
    ServerProcess server(ForumOptions(""));
    const int port = server.port();
    int admitted = 0;
    for (int i = 0; i < 100; ++i) {
      Visitor bot{port, c.sources[static_cast<std::size_t>(i) % c.sources.size()],
                  "bot" + std::to_string(i)};
      const std::string answer = Enter(bot);
      if (bot.userId != "-1") {
        ++admitted;
        continue;
      }
      SCOPED_TRACE(i);
      ExpectClassicNotice(answer, "Too many participants of this forum come from your address.", port);
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(ParticipantCount(server), c.admitted);

    // The share is of one forum: the same address still enters another.
    Visitor elsewhere{port, c.sources.front(), "Elsewhere"};
    Enter(elsewhere, "1");
    EXPECT_NE(elsewhere.userId, "-1");

    Visitor newcomer{port, "127.0.0.9", "Newcomer"};
    const std::string page = BodyOf(Enter(newcomer));
    EXPECT_NE(newcomer.userId, "-1") << page;
    EXPECT_TRUE(Contains(page, "<I>Newcomer [127.0.0.9]</I>")) << page;
    EXPECT_TRUE(Contains(BodyOf(Post(newcomer, "made+it")), "<TD>made it</TD>"));
  }
}

TEST(AbuseShare, BehindATrustedProxyTheForwardedAddressCounts) {
  ServerProcess server(ForumOptions("TrustedProxy=127.0.0.1\r\nParticipantsPerAddress=2\r\n"));
  const int port = server.port();
  struct Entry {
    std::string forwarded;
    bool admitted;
  };
  // Everyone comes through the proxy's one address.
  const std::vector<Entry> entries = {
      {"203.0.113.5", true}, {"203.0.113.5", true}, {"203.0.113.5", false},
      {"203.0.113.6", true}, {"203.0.113.6", true}, {"203.0.113.6", false},
      {"198.51.100.7", true},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    Visitor visitor{port, "", "via" + std::to_string(i)};
    const std::string answer = Enter(visitor, "0", "X-Forwarded-For: " + entries[i].forwarded + "\r\n");
    if (entries[i].admitted) {
      EXPECT_NE(visitor.userId, "-1") << answer;
      EXPECT_TRUE(Contains(BodyOf(answer), "[" + entries[i].forwarded + "]")) << answer;
    } else {
      ExpectClassicNotice(answer, "Too many participants of this forum come from your address.", port);
    }
  }
  EXPECT_EQ(ParticipantCount(server), 5);
}

TEST(AbuseShare, WithoutAShareAFullForumSaysSoInAFramedPage) {
  ServerProcess server(ForumOptions("ParticipantsPerAddress=0\r\n"));
  const int port = server.port();
  const std::vector<std::string> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int i = 0; i < 100; ++i) {
    Visitor bot{port, sources[static_cast<std::size_t>(i) % sources.size()], "bot" + std::to_string(i)};
    Enter(bot);
    ASSERT_NE(bot.userId, "-1") << i;
  }
  ASSERT_EQ(ParticipantCount(server), 100);
  const std::string before = CtlOk(server, {"messages", "0"});

  for (const char* source : {"127.0.0.9", "127.0.0.2"}) {
    SCOPED_TRACE(source);
    Visitor newcomer{port, source, "Newcomer"};
    const std::string answer = Enter(newcomer);
    ASSERT_FALSE(answer.empty());
    ExpectClassicNotice(answer, "This forum is full.", port);
  }
  EXPECT_EQ(ParticipantCount(server), 100);
  EXPECT_EQ(CtlOk(server, {"messages", "0"}), before);
  // Another forum has room.
  Visitor elsewhere{port, "127.0.0.9", "Newcomer"};
  Enter(elsewhere, "1");
  EXPECT_EQ(elsewhere.userId, "1");
}

// ---- Conversation mode ----

// The body a browser posts for a form's hidden fields, plus `more`.
std::string FormBody(const std::string& form, const std::string& more = "") {
  static const std::regex hidden("<input type=\"hidden\" name=\"([^\"]*)\" value=\"([^\"]*)\">");
  std::string body;
  for (std::sregex_iterator it(form.begin(), form.end(), hidden), end; it != end; ++it) {
    if (!body.empty()) body.push_back('&');
    body.append((*it)[1].str()).append("=").append(UrlEncode(HtmlUnescape((*it)[2].str())));
  }
  return body + more;
}

// A hidden field of a conversation page; "<missing>" when there is none.
std::string FieldOf(const std::string& page, const std::string& name) {
  std::smatch match;
  const std::regex field("<input type=\"hidden\" name=\"" + name + "\" value=\"([^\"]*)\">");
  return std::regex_search(page, match, field) ? HtmlUnescape(match[1].str()) : "<missing>";
}

// Logs in as `name` and sends the selection page's form for the Main Forum; the whole answer.
std::string EnterConversation(int port, const std::string& name, const std::string& source = "") {
  const std::string selection = BodyOf(
      Ask(port, PostRequest("/UserLogin.X", "UserName=" + UrlEncode(name) + "&Sex=F&Age=30"), source));
  const auto field = selection.find("name=\"Forum_ID\" value=\"0\"");
  if (field == std::string::npos) return "";
  const auto from = selection.rfind("<form", field);
  const std::string form = selection.substr(from, selection.find("</form>", field) - from);
  return Ask(port, PostRequest("/Forum.X", FormBody(form)), source);
}

// Sends a conversation page with a typed message; the whole answer.
std::string SendConversation(int port, const std::string& page, const std::string& message,
                             const std::string& source = "") {
  return Ask(port, PostRequest("/Forum.X", FormBody(page, "&Message=" + UrlEncode(message))), source);
}

// A notice of conversation mode: a whole framed page, no conversation page.
void ExpectConversationNotice(const std::string& answer, const std::string& text) {
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
  EXPECT_TRUE(IsWholeAnswer(answer)) << answer;
  EXPECT_TRUE(Contains(BodyOf(answer), text)) << answer;
  EXPECT_EQ(FieldOf(BodyOf(answer), "Key"), "<missing>") << answer;
}

TEST(AbuseFlood, AConversationPageOverTheLimitStoresNothingAndSaysSo) {
  ServerProcess server(ForumOptions("Conversation=1\r\nFloodLimit=2/60\r\n"));
  const int port = server.port();
  std::string alice = BodyOf(EnterConversation(port, "Alice"));
  std::string bob = BodyOf(EnterConversation(port, "Bob"));  // the same address, a count of his own
  ASSERT_NE(FieldOf(alice, "Key"), "<missing>") << alice;
  ASSERT_NE(FieldOf(bob, "Key"), "<missing>") << bob;
  const std::string notice =
      "<p class=\"gb-notice\" role=\"status\">Not stored: at most 2 messages in 60 seconds. "
      "Please wait a moment.</p>";

  struct Step {
    std::string* page;
    std::string text;
    bool stored;
  };
  const std::vector<Step> steps = {
      {&alice, "one", true}, {&alice, "two", true}, {&alice, "three", false}, {&bob, "four", true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    const std::string answer = SendConversation(port, *step.page, step.text);
    ASSERT_TRUE(IsWholeAnswer(answer)) << answer;
    const std::string page = BodyOf(answer);
    ASSERT_NE(FieldOf(page, "Key"), "<missing>") << page;
    EXPECT_EQ(Contains(page, notice), !step.stored) << page;
    EXPECT_EQ(Contains(page, "<span class=\"gb-text\">" + step.text + "</span>"), step.stored) << page;
    *step.page = page;
  }
  const std::string messages = CtlOk(server, {"messages", "0"});
  EXPECT_TRUE(Contains(messages, "one")) << messages;
  EXPECT_TRUE(Contains(messages, "two")) << messages;
  EXPECT_FALSE(Contains(messages, "three")) << messages;
  EXPECT_TRUE(Contains(messages, "four")) << messages;
}

TEST(AbuseNames, TheOperatorsNameIsNeverANewcomers) {
  struct Name {
    std::string typed;
    bool enters;
  };
  const std::vector<Name> names = {
      {"Administrator", false}, {"administrator", false}, {" Administrator ", false},
      {"ADMINISTRATOR", false}, {"  aDmInIsTrAtOr", false}, {"Administrators", true},
      {"Admin", true},
  };
  for (const bool conversation : {false, true}) {
    SCOPED_TRACE(conversation ? "conversation" : "classic");
    ServerProcess server(ForumOptions(conversation ? "Conversation=1\r\n" : ""));
    const int port = server.port();
    int entered = 0;
    for (const Name& name : names) {
      SCOPED_TRACE("[" + name.typed + "]");
      if (conversation) {
        const std::string answer = EnterConversation(port, name.typed);
        if (name.enters) {
          EXPECT_NE(FieldOf(BodyOf(answer), "Key"), "<missing>") << answer;
        } else {
          ExpectConversationNotice(answer, "is in use in this forum.");
        }
      } else {
        Visitor visitor{port, "", UrlEncode(name.typed)};
        const std::string answer = Enter(visitor);
        if (name.enters) {
          EXPECT_NE(visitor.userId, "-1") << answer;
        } else {
          ExpectClassicNotice(answer, "is in use in this forum.", port);
        }
      }
      entered += name.enters ? 1 : 0;
    }
    EXPECT_EQ(ParticipantCount(server), entered);
    // Only the operator's own welcome stands under that name.
    const std::string messages = CtlOk(server, {"messages", "0"});
    EXPECT_EQ(CountOf(messages, "...has entered the Forum"), entered) << messages;
  }
}

// ---- Logs that cannot be written ----

TEST(AbuseLogs, ALostLineIsCountedAndToldOnce) {
  struct Case {
    std::string file;  // made a directory, so no line can be written to it
    int lost;
  };
  // Twelve posts write twelve lines to the full log; three kicks write three
  // LOGOFF lines to the users log.
  for (const Case& c : {Case{"GabbletonFull.LOG", 12}, Case{"GabbletonUsers.LOG", 3}}) {
    SCOPED_TRACE(c.file);
    ServerOptions options = ForumOptions("");
    options.logSettings = "0";
    ServerProcess server(options);
    const int port = server.port();
    // The server opens a log at its first line, which no exchange has written yet.
    ASSERT_TRUE(fs::create_directory(server.dir() / c.file));
    const std::string other =
        c.file == "GabbletonFull.LOG" ? "GabbletonUsers.LOG" : "GabbletonFull.LOG";

    std::vector<Visitor> visitors;
    for (const char* name : {"Ann", "Bob", "Cy"}) {
      visitors.push_back({port, "", name});
      ASSERT_NE(Hidden(BodyOf(Enter(visitors.back())), "User_ID"), "<missing>");
    }
    for (int i = 0; i < 12; ++i) {
      Visitor& visitor = visitors[static_cast<std::size_t>(i) % visitors.size()];
      // Pages are served as ever.
      const std::string page = BodyOf(Post(visitor, "post+" + std::to_string(i)));
      EXPECT_TRUE(Contains(page, "<TD>post " + std::to_string(i) + "</TD>")) << page;
    }
    for (const Visitor& visitor : visitors) CtlOk(server, {"kick", "0", visitor.userId});

    const std::string status = CtlOk(server, {"status"});
    EXPECT_TRUE(Contains(status, "\nlog lines lost: " + std::to_string(c.lost) + "\n")) << status;
    const std::string told = server.Stderr();
    EXPECT_EQ(CountOf(told, "A line could not be written"), 1) << told;
    EXPECT_TRUE(std::regex_search(
        told, std::regex("(^|\n)gabbleton: A line could not be written to " +
                         std::regex_replace(c.file, std::regex("\\."), "\\.") +
                         " \\(Is a directory\\)[^\n]*\n")))
        << told;
    // The other log is written as ever.
    const std::string written = FileText(server.dir() / other);
    EXPECT_EQ(CountOf(written, "\r\n"), c.file == "GabbletonFull.LOG" ? 3 : 12) << written;
  }
}

}  // namespace
}  // namespace gabbleton::e2e
