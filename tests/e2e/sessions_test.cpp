// Sessions of conversation mode from outside: a page and its stream that
// outlive a restart, a reload and a crash; the one line that tells an open
// page why its session ended; a stream opened again after a long absence;
// leaving and the closed tab; the typed text given back by every refusal.
// The real binary, its pages posted as a browser posts their forms, streams
// read over raw sockets, `gabbleton ctl` and signals as the operator sends them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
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

constexpr std::string_view LiveList = "<ol class=\"gb-live\"";
const std::string EndedLineStart =
    "<li class=\"gb-ended\" id=\"gb-ended\"><div role=\"alert\"><span class=\"gb-reason\">";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The form of a selection page that enters forum `forum`.
std::string ForumForm(const std::string& selection, int forum) {
  const auto field = selection.find("name=\"Forum_ID\" value=\"" + std::to_string(forum) + "\"");
  if (field == std::string::npos) return "";
  const auto start = selection.rfind("<form", field);
  const auto end = selection.find("</form>", field);
  return selection.substr(start, end - start);
}

// The way back of a notice or an ending line: the form's text, empty when there is none.
std::string WayBackForm(const std::string& text) {
  static const std::regex start("<form [^>]*class=\"gb-way-back\"[^>]*>");
  std::smatch match;
  if (!std::regex_search(text, match, start)) return "";
  const auto at = static_cast<std::size_t>(match.position(0));
  const auto end = text.find("</form>", at);
  return end == std::string::npos ? "" : text.substr(at, end + 7 - at);
}

// The typed text a page gives back: the message box's value or the
// textarea's content, unescaped; nullopt when it has none.
std::optional<std::string> BoxValue(const std::string& page) {
  static const std::regex input("<input id=\"gb-message\" name=\"Message\"[^>]*? value=\"([^\"]*)\"");
  static const std::regex area("<textarea id=\"gb-message\" name=\"Message\"[^>]*>([^<]*)</textarea>");
  std::smatch match;
  if (std::regex_search(page, match, input) || std::regex_search(page, match, area)) {
    return HtmlUnescape(match[1].str());
  }
  return std::nullopt;
}

std::vector<int> RowNumbers(const std::string& text) {
  static const std::regex row("<li id=\"m(\\d+)\"");
  std::vector<int> numbers;
  for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it) {
    numbers.push_back(std::stoi((*it)[1].str()));
  }
  return numbers;
}

std::string SaidRow(const std::string& name, const std::string& text) {
  return "<b class=\"gb-name\">" + name + "</b>: <span class=\"gb-text\">" + text + "</span></li>\n";
}

std::string SelectionPage(int port, const std::string& name, const std::string& source = "") {
  return BodyOf(Ask(port, PostRequest("/UserLogin.X", "UserName=" + UrlEncode(name) + "&Sex=F&Age=30"),
                    source));
}

// A participant as its browser knows it: its latest conversation page.
struct Chatter {
  int port = 0;
  std::string source;
  std::string page;
  std::string Field(const std::string& name) const { return FieldOf(page, name); }
};

std::string SendForumForm(int port, const std::string& selection, int forum,
                          const std::string& source = "") {
  return Ask(port, PostRequest("/Forum.X", FormBody(HiddenFields(ForumForm(selection, forum)))), source);
}

bool HasKey(const std::string& page) {
  return std::regex_match(FieldOf(page, "Key"), std::regex("[0-9a-f]{32}"));
}

Chatter Enter(int port, const std::string& name, int forum = 1, const std::string& source = "") {
  Chatter chatter{port, source, ""};
  chatter.page = BodyOf(SendForumForm(port, SelectionPage(port, name, source), forum, source));
  EXPECT_TRUE(HasKey(chatter.page)) << chatter.page;
  return chatter;
}

// Sends the participant's page with a typed message (and more fields); the
// whole answer. The page becomes the answer when it is a conversation page.
std::string Send(Chatter& chatter, const std::string& message, const std::string& more = "") {
  std::string body = FormBody(HiddenFields(chatter.page));
  body.append(more).append("&Message=").append(UrlEncode(message));
  const std::string answer = Ask(chatter.port, PostRequest("/Forum.X", body), chatter.source);
  if (HasKey(BodyOf(answer))) chatter.page = BodyOf(answer);
  return answer;
}

// The stream address of the participant's page, as its script asks for it.
std::string StreamAddress(const Chatter& chatter) {
  static const std::regex stream("data-stream=\"(Listen\\.X\\?[^\"]*)\"");
  std::smatch match;
  if (!std::regex_search(chatter.page, match, stream)) return "<missing>";
  return HtmlUnescape(match[1].str());
}

std::string ListenRequest(const Chatter& chatter) {
  return "GET /" + StreamAddress(chatter) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
}

class Stream : public StreamReader {
 public:
  using StreamReader::StreamReader;
  // What follows the list's start: the rows, heartbeats and the ending
  // line, without the people list's lines.
  std::string Rows() const {
    const auto start = bytes().find(LiveList);
    const auto end = start == std::string::npos ? start : bytes().find(">\n", start);
    return end == std::string::npos ? "" : WithoutPeopleLines(std::string_view(bytes()).substr(end + 2));
  }
};

ServerOptions ConversationOptions(const std::string& settings = "") {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  options.settings = "Conversation=1\r\n" + settings;
  return options;
}

// The way back names the participant and leads to the selection page.
void ExpectWayBack(const std::string& text, const std::string& name) {
  const std::string form = WayBackForm(text);
  ASSERT_NE(form, "") << text;
  EXPECT_TRUE(std::regex_search(form, std::regex("^<form [^>]*method=\"post\"[^>]*>"))) << form;
  EXPECT_TRUE(std::regex_search(form, std::regex("^<form [^>]*action=\"[^\"]*/UserLogin\\.X\"[^>]*>")))
      << form;
  EXPECT_EQ(FieldOf(form, "UserName"), name) << form;
  EXPECT_NE(FieldOf(form, "Sex"), "<missing>") << form;
  EXPECT_NE(FieldOf(form, "Age"), "<missing>") << form;
  EXPECT_TRUE(Contains(form, "Enter again as " + name)) << form;
}

// What a stream of an ended session carries: one ending line with the
// reason and the way back, after every row, then the close.
void ExpectEndingLine(const Stream& stream, const std::string& reason, const std::string& name) {
  const std::string& bytes = stream.bytes();
  EXPECT_TRUE(stream.closed()) << bytes;
  EXPECT_EQ(CountOf(bytes, "id=\"gb-ended\""), 1) << bytes;
  const auto at = bytes.find(EndedLineStart + reason + "</span> ");
  ASSERT_NE(at, std::string::npos) << bytes;
  const auto end = bytes.find("</li>\n", at);
  ASSERT_NE(end, std::string::npos) << bytes;
  const std::string line = bytes.substr(at, end - at);
  EXPECT_FALSE(Contains(line, "\n")) << line;
  ExpectWayBack(line, name);
  EXPECT_EQ(bytes.find("<li id=\"m", end), std::string::npos) << bytes;
}

// The page a post with an ended session's fields gets: the reason, the way
// back and the typed text, and no conversation page.
void ExpectEndedNotice(const std::string& answer, const std::string& reason, const std::string& name,
                       const std::string& typed) {
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
  EXPECT_TRUE(IsWholeAnswer(answer)) << answer;
  const std::string page = BodyOf(answer);
  EXPECT_FALSE(HasKey(page)) << page;
  EXPECT_TRUE(Contains(page, "<title>Session ended</title>")) << page;
  EXPECT_TRUE(Contains(page, reason)) << page;
  ExpectWayBack(page, name);
  EXPECT_EQ(BoxValue(WayBackForm(page)), typed) << page;
}

// Waits for the server's word that it reloaded, written after `from` bytes of its stderr.
bool WaitForReload(const ServerProcess& server, std::size_t from) {
  const auto end = Clock::now() + seconds(10);
  while (Clock::now() < end) {
    const std::string text = server.Stderr();
    if (text.size() > from &&
        Contains(text.substr(from), "SIGHUP: Gabbleton.INI and the templates reloaded")) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

enum class Stop { CtlRestart, Reload, Crash };

struct StopCase {
  const char* what;
  Stop how;
  std::string settings;
};

TEST(SessionsOutlive, RestartReloadAndACrashKeepEveryPageAndStream) {
  const std::vector<StopCase> cases = {
      {"ctl restart", Stop::CtlRestart, ""},
      {"SIGHUP", Stop::Reload, ""},
      {"SIGKILL and a new start", Stop::Crash, "HistoryFile=history.db\r\n"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ServerOptions options = ConversationOptions(c.settings);
    ServerProcess server(options);
    Chatter alice = Enter(server.port(), "Alice");
    Chatter bob = Enter(server.port(), "Bob");
    Chatter carol = Enter(server.port(), "Carol");
    Send(alice, "/msg Bob kept between us");
    Send(alice, "said before");
    auto alices = std::make_unique<Stream>(server.port(), ListenRequest(alice));
    auto bobs = std::make_unique<Stream>(server.port(), ListenRequest(bob));
    ASSERT_TRUE(alices->WaitFor(LiveList, seconds(5))) << alices->bytes();
    ASSERT_TRUE(bobs->WaitFor(LiveList, seconds(5))) << bobs->bytes();

    switch (c.how) {
      case Stop::CtlRestart: {
        const CtlRun run = RunCtl(server, {"restart"});
        ASSERT_EQ(run.status, 0) << run.out;
        break;
      }
      case Stop::Reload: {
        const std::size_t before = server.Stderr().size();
        server.Signal(SIGHUP);
        ASSERT_TRUE(WaitForReload(server, before)) << server.Stderr();
        break;
      }
      case Stop::Crash:
        server.Kill();
        EXPECT_TRUE(alices->WaitClosed(seconds(5)));
        server.Restart(options);  // on a port of its own
        for (Chatter* chatter : {&alice, &bob, &carol}) chatter->port = server.port();
        // The frames open again at the addresses their pages hold.
        alices = std::make_unique<Stream>(server.port(), ListenRequest(alice));
        bobs = std::make_unique<Stream>(server.port(), ListenRequest(bob));
        ASSERT_TRUE(alices->WaitFor(LiveList, seconds(5))) << alices->bytes();
        ASSERT_TRUE(bobs->WaitFor(LiveList, seconds(5))) << bobs->bytes();
        break;
    }

    const std::string after = std::string("after the ") + c.what;
    const std::string alicesPage = BodyOf(Send(alice, after));
    ASSERT_TRUE(HasKey(alicesPage)) << alicesPage;
    EXPECT_TRUE(Contains(alicesPage, SaidRow("Alice", after))) << alicesPage;
    for (Stream* stream : {alices.get(), bobs.get()}) {
      EXPECT_TRUE(stream->WaitFor(SaidRow("Alice", after), seconds(5))) << stream->bytes();
      EXPECT_FALSE(stream->closed()) << stream->bytes();
      EXPECT_FALSE(Contains(stream->bytes(), "id=\"gb-ended\"")) << stream->bytes();
    }
    // Every old page still posts; the rows of before are still there, the
    // private one for its two people only.
    const std::string bobsPage = BodyOf(Send(bob, ""));
    const std::string carolsPage = BodyOf(Send(carol, "carol too"));
    for (const std::string* page : {&alicesPage, &bobsPage, &carolsPage}) {
      ASSERT_TRUE(HasKey(*page)) << *page;
      EXPECT_TRUE(Contains(*page, SaidRow("Alice", "said before"))) << *page;
    }
    EXPECT_TRUE(Contains(carolsPage, SaidRow("Carol", "carol too"))) << carolsPage;
    EXPECT_TRUE(Contains(alicesPage, "kept between us</span>")) << alicesPage;
    EXPECT_TRUE(Contains(bobsPage, "kept between us</span>")) << bobsPage;
    EXPECT_FALSE(Contains(carolsPage, "kept between us")) << carolsPage;
    EXPECT_TRUE(bobs->WaitFor(SaidRow("Carol", "carol too"), seconds(5))) << bobs->bytes();
  }
}

enum class End { Kick, Ban, Expiry, Leave };

struct EndCase {
  const char* what;
  End how;
  std::string reason;
  std::string idleLimit;
  bool neighbourEnds;  // Dave, of Alice's address, ends with her
};

TEST(SessionsEnding, EachEndingTellsEveryStreamWhyThenClosesItAndLaterRequestsToo) {
  const std::vector<EndCase> cases = {
      {"kick", End::Kick, "The operator removed you from this forum.", "120", false},
      {"ban", End::Ban, "Your address is not admitted to this server.", "120", true},
      {"expiry", End::Expiry, "You were away longer than 3 seconds.", "3", false},
      {"leave", End::Leave, "You left this forum.", "120", false},
  };
  const std::string away = "127.0.0.2";  // Alice's and Dave's address; Bob's is 127.0.0.1
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOptions options = ConversationOptions();
    options.idleLimit = c.idleLimit;
    ServerProcess server(options);
    const int port = server.port();
    Chatter alice = Enter(port, "Alice", 1, away);
    Chatter dave = Enter(port, "Dave", 1, away);
    Chatter bob = Enter(port, "Bob");
    Stream daves(port, ListenRequest(dave), away);
    Stream bobs(port, ListenRequest(bob));
    ASSERT_TRUE(daves.WaitFor(LiveList, seconds(5)));
    ASSERT_TRUE(bobs.WaitFor(LiveList, seconds(5)));
    // Alice's page open in two tabs; the expiring one has none open.
    std::vector<std::unique_ptr<Stream>> alices;
    for (int tab = 0; tab < (c.how == End::Expiry ? 0 : 2); ++tab) {
      alices.push_back(std::make_unique<Stream>(port, ListenRequest(alice), away));
      ASSERT_TRUE(alices.back()->WaitFor(LiveList, seconds(5)));
    }

    switch (c.how) {
      case End::Kick: {
        const CtlRun run = RunCtl(server, {"kick", "1", alice.Field("User_ID")});
        ASSERT_EQ(run.status, 0) << run.out;
        break;
      }
      case End::Ban: {
        const CtlRun run = RunCtl(server, {"ban", away});
        ASSERT_EQ(run.status, 0) << run.out;
        break;
      }
      case End::Expiry:
        // Three times the limit, a tick or more past it; an open stream keeps Bob and Dave.
        std::this_thread::sleep_for(seconds(9));
        alices.push_back(std::make_unique<Stream>(port, ListenRequest(alice), away));
        break;
      case End::Leave: {
        Chatter other = alice;  // the same session's page in a third tab
        const std::string left = Send(other, "", "&Leave=1");
        EXPECT_TRUE(Contains(BodyOf(left), "<title>Left</title>")) << left;
        break;
      }
    }
    for (const auto& stream : alices) {
      ASSERT_TRUE(stream->WaitClosed(seconds(8))) << stream->bytes();
      ExpectEndingLine(*stream, c.reason, "Alice");
    }
    if (c.how == End::Expiry) {
      EXPECT_FALSE(Contains(alices.back()->bytes(), "\r\nRefresh:")) << alices.back()->bytes();
    }
    if (c.neighbourEnds) {
      ASSERT_TRUE(daves.WaitClosed(seconds(8))) << daves.bytes();
      ExpectEndingLine(daves, c.reason, "Dave");
    }

    // Later requests with the ended keys are told the same; from elsewhere
    // when the address is banned.
    if (c.how == End::Ban) alice.source = "";
    Stream again(port, ListenRequest(alice), alice.source);
    ASSERT_TRUE(again.WaitClosed(seconds(5))) << again.bytes();
    EXPECT_TRUE(BodyOf(again.bytes()).starts_with("<!DOCTYPE html>")) << again.bytes();
    EXPECT_FALSE(Contains(again.bytes(), "\r\nRefresh:")) << again.bytes();
    ExpectEndingLine(again, c.reason, "Alice");
    const std::string typed = "typed after the end & \"quoted\" <b>";
    ExpectEndedNotice(Send(alice, typed), c.reason, "Alice", typed);

    // The others' streams heard nothing of it and listen on.
    Send(bob, "still here");
    std::vector<Stream*> others = {&bobs};
    if (!c.neighbourEnds) others.push_back(&daves);
    for (Stream* stream : others) {
      EXPECT_TRUE(stream->WaitFor(SaidRow("Bob", "still here"), seconds(5))) << stream->bytes();
      EXPECT_FALSE(stream->closed());
      EXPECT_FALSE(Contains(stream->bytes(), "id=\"gb-ended\"")) << stream->bytes();
      EXPECT_FALSE(Contains(stream->bytes(), "typed after the end")) << stream->bytes();
    }
  }
}

struct BacklogCase {
  std::string settings;
  std::size_t rows;  // of the head
};

TEST(SessionsBacklog, AStreamOpenedAfterManyRowsCarriesTheNewestScrollbackAndStaysOpen) {
  constexpr int Posted = 150;
  const auto text = [](int i) {
    const std::string start = "row-" + std::to_string(i) + "-";
    return start + std::string(500 - start.size(), 'w');
  };
  // The default; and a head of some 90 KB, more than the unread bound.
  const std::vector<BacklogCase> cases = {{"", 50}, {"Scrollback=200\r\n", Posted}};
  for (const BacklogCase& c : cases) {
    SCOPED_TRACE("[" + c.settings + "]");
    ServerOptions options = ConversationOptions("FloodLimit=0\r\n" + c.settings);
    options.maxMessages = "500";
    ServerProcess server(options);
    const int port = server.port();
    Chatter bob = Enter(port, "Bob");
    Chatter alice = Enter(port, "Alice");  // her page has read up to her entry
    // Her stream is open while the rows come (so she stays, however long
    // they take), then drops; her page opens it again from where it had read.
    auto dropped = std::make_unique<Stream>(port, ListenRequest(alice));
    std::vector<int> numbers;
    for (int i = 0; i < Posted; ++i) {
      const std::string page = BodyOf(Send(bob, text(i)));
      ASSERT_TRUE(Contains(page, SaidRow("Bob", text(i)))) << i << page;
      numbers.push_back(std::stoi(bob.Field("LastRead")));
      ASSERT_TRUE(dropped->WaitFor(SaidRow("Bob", text(i)), seconds(5))) << i;
    }
    dropped.reset();

    Stream stream(port, ListenRequest(alice));
    ASSERT_TRUE(stream.WaitFor(SaidRow("Bob", text(Posted - 1)), seconds(10)))
        << stream.bytes().size() << " bytes, " << (stream.closed() ? "closed" : "open") << "\n"
        << stream.bytes().substr(stream.bytes().size() - std::min<std::size_t>(stream.bytes().size(), 800));
    stream.ReadFor(milliseconds(200));
    const std::vector<int> expected(numbers.end() - static_cast<std::ptrdiff_t>(c.rows), numbers.end());
    EXPECT_EQ(RowNumbers(stream.Rows()), expected);
    EXPECT_TRUE(Contains(stream.Rows(), SaidRow("Bob", text(Posted - static_cast<int>(c.rows)))));
    EXPECT_FALSE(stream.closed());

    // The next row comes while it is stored; a wait of a second is ample.
    const std::size_t before = stream.bytes().size();
    Send(bob, "the next row");
    EXPECT_TRUE(stream.WaitFor(SaidRow("Bob", "the next row"), seconds(1))) << stream.bytes().substr(before);
    EXPECT_FALSE(stream.closed());
  }
}

TEST(SessionsLeaving, LeaveFreesTheNameAtOnceAndAClosedTabWithinThirtyFiveSeconds) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter watcher = Enter(port, "Watcher");
  Stream watching(port, ListenRequest(watcher));
  ASSERT_TRUE(watching.WaitFor(LiveList, seconds(5)));

  // Leave.
  Chatter alice = Enter(port, "Alice");
  const std::string left = Send(alice, "", "&Leave=1");
  EXPECT_TRUE(IsWholeAnswer(left)) << left;
  EXPECT_TRUE(Contains(BodyOf(left), "<title>Left</title>")) << left;
  EXPECT_TRUE(Contains(BodyOf(left), "You left Chess.")) << left;
  EXPECT_FALSE(HasKey(BodyOf(left))) << left;
  ExpectWayBack(BodyOf(left), "Alice");
  const Chatter again = Enter(port, "Alice");
  EXPECT_NE(again.Field("Key"), alice.Field("Key"));
  // Her rows in order: entered, left, entered again.
  const std::string entered = SaidRow("Alice", "...has entered the Forum");
  const std::string leftRow = SaidRow("Alice", "...has left the Forum");
  ASSERT_TRUE(watching.WaitForCount(entered, 2, seconds(5))) << watching.bytes();
  const std::string& seen = watching.bytes();
  const std::size_t first = seen.find(entered);
  const std::size_t leaving = seen.find(leftRow);
  EXPECT_LT(first, leaving) << seen;
  EXPECT_NE(seen.find(entered, leaving), std::string::npos) << seen;
  EXPECT_EQ(CountOf(seen, leftRow), 1) << seen;

  // A closed tab: the stream opened and closed, no post since.
  Chatter carol = Enter(port, "Carol");
  {
    Stream tab(port, ListenRequest(carol));
    ASSERT_TRUE(tab.WaitFor(LiveList, seconds(5)));
  }
  const auto closed = Clock::now();
  bool released = false;
  milliseconds took{0};
  for (int attempt = 0; attempt < 80 && !released && Clock::now() - closed < seconds(36); ++attempt) {
    std::this_thread::sleep_for(milliseconds(500));
    const std::string answer = SendForumForm(port, SelectionPage(port, "Carol"), 1);
    released = HasKey(BodyOf(answer));
    if (!released) {
      ASSERT_TRUE(Contains(BodyOf(answer), "is in use in this forum.")) << answer;
    }
    took = std::chrono::duration_cast<milliseconds>(Clock::now() - closed);
  }
  EXPECT_TRUE(released) << took.count() << " ms";
  // Not before the 30 s of absence (less a tick for the clocks' seconds).
  EXPECT_GE(took.count(), 25'000);
  ASSERT_TRUE(watching.WaitFor(SaidRow("Carol", "...has left the Forum"), seconds(5))) << watching.bytes();
  EXPECT_FALSE(watching.closed());
}

TEST(SessionsTypedText, ARefusedPostGivesTheTextBackAndTheWayBackCarriesItIn) {
  ServerProcess server(ConversationOptions("FloodLimit=1/60\r\n"));
  const int port = server.port();
  const std::string typed = "two & \"three\" <four>";

  // Flood: the page comes back with the text in its box.
  Chatter alice = Enter(port, "Alice");
  const std::string first = BodyOf(Send(alice, "one"));
  ASSERT_TRUE(Contains(first, SaidRow("Alice", "one"))) << first;
  EXPECT_EQ(BoxValue(first).value_or(""), "") << first;
  const std::string refused = BodyOf(Send(alice, typed));
  ASSERT_TRUE(HasKey(refused)) << refused;
  EXPECT_TRUE(Contains(refused, "<p class=\"gb-notice\" role=\"status\">Not stored: ")) << refused;
  EXPECT_FALSE(Contains(refused, SaidRow("Alice", "two &amp; &quot;three&quot; &lt;four&gt;"))) << refused;
  EXPECT_EQ(BoxValue(refused), typed) << refused;

  // An ended session: the notice holds the text, and the way back carries it
  // to the selection page and into the box of the page entered from it.
  Chatter dana = Enter(port, "Dana");
  const CtlRun kicked = RunCtl(server, {"kick", "1", dana.Field("User_ID")});
  ASSERT_EQ(kicked.status, 0) << kicked.out;
  const std::string notice = Send(dana, typed);
  ExpectEndedNotice(notice, "The operator removed you from this forum.", "Dana", typed);
  const std::string wayBack = WayBackForm(BodyOf(notice));
  Fields fields;
  for (const auto& field : HiddenFields(wayBack)) {
    if (field.first != "Message") fields.push_back(field);
  }
  fields.emplace_back("Message", BoxValue(wayBack).value_or(""));
  const std::string selection = BodyOf(Ask(port, PostRequest("/UserLogin.X", FormBody(fields))));
  const std::string entry = ForumForm(selection, 1);
  ASSERT_NE(entry, "") << selection;
  EXPECT_EQ(FieldOf(entry, "Message"), typed) << entry;
  // Someone took the name meanwhile: that notice gives the text back too.
  const Chatter other = Enter(port, "dana", 1, "127.0.0.3");
  const std::string inUse = SendForumForm(port, selection, 1);
  EXPECT_TRUE(Contains(BodyOf(inUse), "is in use in this forum.")) << inUse;
  EXPECT_FALSE(HasKey(BodyOf(inUse))) << inUse;
  EXPECT_EQ(BoxValue(BodyOf(inUse)), typed) << inUse;
  ASSERT_EQ(RunCtl(server, {"kick", "1", other.Field("User_ID")}).status, 0);
  const std::string entered = BodyOf(SendForumForm(port, selection, 1));
  ASSERT_TRUE(HasKey(entered)) << entered;
  EXPECT_TRUE(Contains(entered, SaidRow("Dana", "...has entered the Forum"))) << entered;
  EXPECT_EQ(BoxValue(entered), typed) << entered;

  const CtlRun messages = RunCtl(server, {"messages", "1"});
  EXPECT_EQ(messages.status, 0) << messages.out;
  EXPECT_TRUE(Contains(messages.out, ": one\n")) << messages.out;
  EXPECT_FALSE(Contains(messages.out, "three")) << messages.out;
}

}  // namespace
}  // namespace gabbleton::e2e
