// Conversation mode from outside: the real binary with Conversation=1, its
// pages posted as a browser posts their forms, its live streams read over raw
// sockets from chosen loopback addresses, `gabbleton ctl` and signals as the
// operator sends them. One file past 700 lines: its cases share the raw
// stream reader and the page helpers at its top, and read as one tour of
// the mode's page and stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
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

constexpr std::string_view StreamHeaderEnd =
    "\r\nCache-Control: no-cache\r\nX-Accel-Buffering: no\r\n\r\n";
constexpr std::string_view LiveListStart = "<ol class=\"gb-live\" aria-live=\"polite\">\n";
constexpr std::string_view Heartbeat = "<!-- -->\n";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string EscapeRegex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The form of a selection page that enters forum `forum`.
std::string ForumForm(const std::string& selection, int forum) {
  const auto field = selection.find("name=\"Forum_ID\" value=\"" + std::to_string(forum) + "\"");
  if (field == std::string::npos) return "";
  const auto start = selection.rfind("<form", field);
  const auto end = selection.find("</form>", field);
  return selection.substr(start, end - start);
}

// The numbers of the rows in a text, in order.
std::vector<int> RowNumbers(const std::string& text) {
  static const std::regex row("<li id=\"m(\\d+)\"");
  std::vector<int> numbers;
  for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it) {
    numbers.push_back(std::stoi((*it)[1].str()));
  }
  return numbers;
}

// One row as the pages and streams write it, the clock text matching the
// datetime attribute's hour and minute.
std::string RowPattern(int number, bool isNew, const std::string& name, const std::string& text) {
  std::string pattern = "<li id=\"m" + std::to_string(number) + "\" class=\"gb-row gb-said";
  pattern += isNew ? " gb-new\"><span class=\"gb-mark\">New</span> " : "\">";
  pattern += R"(<time datetime="\d{4}-\d\d-\d\dT(\d\d:\d\d):\d\d[+-]\d\d:\d\d">\1</time> )";
  pattern += "<b class=\"gb-name\">" + EscapeRegex(name) + "</b>: <span class=\"gb-text\">" +
             EscapeRegex(text) + "</span></li>\n";
  return pattern;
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

// Sends the selection page's form for the forum; the whole answer.
std::string SendForumForm(int port, const std::string& selection, int forum,
                          const std::string& source = "", const Changes& changes = {}) {
  return Ask(port, PostRequest("/Forum.X", FormBody(HiddenFields(ForumForm(selection, forum)), changes)),
             source);
}

// Logs in and enters the forum; the page shows no key when it did not enter.
Chatter Enter(int port, const std::string& name, int forum = 0, const std::string& source = "") {
  Chatter chatter{port, source, ""};
  chatter.page = BodyOf(SendForumForm(port, SelectionPage(port, name, source), forum, source));
  EXPECT_TRUE(std::regex_match(chatter.Field("Key"), std::regex("[0-9a-f]{32}"))) << chatter.page;
  return chatter;
}

// Sends the participant's page with a typed message; the whole answer. The
// participant's page becomes the answer when it is a conversation page.
std::string Send(Chatter& chatter, const std::string& message, const Changes& changes = {}) {
  std::string body = FormBody(HiddenFields(chatter.page), changes);
  body.append("&Message=").append(UrlEncode(message));
  const std::string answer = Ask(chatter.port, PostRequest("/Forum.X", body), chatter.source);
  if (FieldOf(BodyOf(answer), "Key") != "<missing>") chatter.page = BodyOf(answer);
  return answer;
}

std::string ListenRequest(const std::string& query) {
  return "GET /Listen.X?" + query + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
}

// The stream address of the participant's page, as its frame asks for it.
std::string StreamAddress(const Chatter& chatter) {
  static const std::regex stream("data-stream=\"(Listen\\.X\\?[^\"]*)\"");
  std::smatch match;
  if (!std::regex_search(chatter.page, match, stream)) return "<missing>";
  return HtmlUnescape(match[1].str());
}

// The key the stream address carries.
std::string StreamKey(const Chatter& chatter) {
  static const std::regex key("[?&]Key=([^&]*)");
  const std::string address = StreamAddress(chatter);
  std::smatch match;
  return std::regex_search(address, match, key) ? match[1].str() : "<missing>";
}

// The stream request the page's own frame makes.
std::string ListenRequest(const Chatter& chatter) {
  return "GET /" + StreamAddress(chatter) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
}

// The same from another message on.
std::string ListenRequest(const Chatter& chatter, const std::string& lastRead) {
  return ListenRequest("Forum_ID=" + chatter.Field("Forum_ID") + "&User_ID=" +
                       chatter.Field("User_ID") + "&Key=" + StreamKey(chatter) +
                       "&LastRead=" + lastRead);
}

// A notice of conversation mode: a whole framed page, no conversation page.
void ExpectNotice(const std::string& answer, const std::string& text) {
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
  EXPECT_TRUE(IsWholeAnswer(answer)) << answer;
  EXPECT_TRUE(Contains(BodyOf(answer), text)) << answer;
  EXPECT_EQ(FieldOf(BodyOf(answer), "Key"), "<missing>") << answer;
}

class Stream : public StreamReader {
 public:
  using StreamReader::StreamReader;
  // What follows the list's start: the rows and heartbeats, without the
  // people list's lines.
  std::string Rows() const {
    const auto start = bytes().find(LiveListStart);
    return start == std::string::npos
               ? ""
               : WithoutPeopleLines(std::string_view(bytes()).substr(start + LiveListStart.size()));
  }
};

// Whether an answer is the head of a live stream, not a framed page.
void ExpectStreamHead(const Stream& stream) {
  const std::string headers = stream.Headers();
  EXPECT_TRUE(headers.starts_with("HTTP/1.0 200 OK\r\n")) << stream.bytes();
  EXPECT_TRUE(headers.ends_with(StreamHeaderEnd)) << stream.bytes();
  EXPECT_FALSE(Contains(headers, "Content-Length")) << stream.bytes();
  EXPECT_TRUE(BodyOf(stream.bytes()).starts_with("<!DOCTYPE html>\n")) << stream.bytes();
}

ServerOptions ConversationOptions(const std::string& settings = "") {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  // These tests post faster than people do; flood control has tests of its own.
  const std::string flood = settings.find("FloodLimit=") == std::string::npos ? "FloodLimit=0\r\n" : "";
  options.settings = "Conversation=1\r\n" + flood + settings;
  return options;
}

TEST(ConversationStream, HeadBacklogAndEachNewRowAsStored) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");  // message 2
  Send(alice, "first words");            // 3
  Chatter bob = Enter(port, "Bob");      // 4
  ASSERT_EQ(alice.Field("LastRead"), "3");
  ASSERT_EQ(bob.Field("LastRead"), "4");

  // Alice's page has shown up to 3: her stream starts with what came after.
  Stream stream(port, ListenRequest(alice));
  ASSERT_TRUE(stream.WaitFor("...has entered the Forum</span></li>\n", seconds(5))) << stream.bytes();
  ExpectStreamHead(stream);
  EXPECT_TRUE(std::regex_match(stream.Rows(), std::regex(RowPattern(4, true, "Bob", "...has entered the Forum"))))
      << stream.bytes();

  const std::size_t before = stream.bytes().size();
  Send(bob, "hello there");
  ASSERT_TRUE(stream.WaitFor("hello there</span></li>\n", seconds(5))) << stream.bytes();
  EXPECT_TRUE(std::regex_match(stream.bytes().substr(before),
                               std::regex(RowPattern(5, true, "Bob", "hello there"))))
      << stream.bytes();
  // The reader's own message comes too, as everyone's does.
  const std::size_t own = stream.bytes().size();
  Send(alice, "and mine");
  ASSERT_TRUE(stream.WaitFor("and mine</span></li>\n", seconds(5)));
  EXPECT_TRUE(std::regex_match(stream.bytes().substr(own),
                               std::regex(RowPattern(6, true, "Alice", "and mine"))));
  stream.ReadFor(milliseconds(300));
  EXPECT_FALSE(stream.closed());
}

TEST(ConversationStream, AQuietStreamGetsAHeartbeatAfterTwentySeconds) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");
  Chatter bob = Enter(port, "Bob");
  Chatter carol = Enter(port, "Carol");
  // Alice's stream opens first: without a row since, her heartbeat would be
  // due no later than Carol's. Bob listens too, so that nobody turns idle
  // in the people list meanwhile (which the streams would be told).
  Stream busy(port, ListenRequest(alice));
  ASSERT_TRUE(busy.WaitFor(LiveListStart, seconds(5)));
  Stream bobs(port, ListenRequest(bob));
  ASSERT_TRUE(bobs.WaitFor(LiveListStart, seconds(5)));
  Stream quiet(port, ListenRequest(carol));
  ASSERT_TRUE(quiet.WaitFor(LiveListStart, seconds(5)));
  const auto opened = Clock::now();

  std::this_thread::sleep_for(seconds(8));
  Send(bob, "/msg Alice are you there");  // written to Alice's stream only
  ASSERT_TRUE(busy.WaitFor("are you there</span></li>\n", seconds(5))) << busy.bytes();

  // The tick writes it every 5 s to a stream quiet for 20 whole seconds of
  // the server's clock: after more than 19 s and before 26 s.
  ASSERT_TRUE(quiet.WaitFor(Heartbeat, seconds(30))) << quiet.bytes();
  const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - opened);
  EXPECT_GE(waited.count(), 19'000);
  EXPECT_LT(waited.count(), 27'000);
  EXPECT_EQ(quiet.Rows(), Heartbeat) << quiet.bytes();
  EXPECT_FALSE(quiet.closed());
  // A row restarts the quiet time.
  busy.ReadFor(milliseconds(500));
  EXPECT_FALSE(Contains(busy.bytes(), Heartbeat)) << busy.bytes();
  EXPECT_FALSE(busy.closed());
}

TEST(ConversationStream, AStalledReaderIsCutOffWhileAnotherKeepsReceiving) {
  ServerProcess server(ConversationOptions("Scrollback=1\r\n"));
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");
  Chatter bob = Enter(port, "Bob");
  Chatter carol = Enter(port, "Carol");
  const std::string from = carol.Field("LastRead");
  // Both streams start after the same message, so past their heads (which name
  // each reader's own address to come back to) they carry the same bytes.
  const auto rows = [](const Stream& s) { return s.bytes().substr(s.bytes().find("\r\n\r\n")); };
  Stream stalled(port, ListenRequest(alice, from), "", 4096);
  Stream reader(port, ListenRequest(bob, from));
  ASSERT_TRUE(stalled.WaitFor(LiveListStart, seconds(5)));
  ASSERT_TRUE(reader.WaitFor(LiveListStart, seconds(5)));

  // Rows of about 1.1 KB each; the reader takes each one as it comes.
  const auto text = [](int i) { return "post-" + std::to_string(i) + "-" + std::string(980, 'z'); };
  const auto post = [&](int i) {
    ASSERT_NE(FieldOf(BodyOf(Send(carol, text(i))), "Key"), "<missing>") << i;
    ASSERT_TRUE(reader.WaitFor(text(i) + "</span></li>\n", seconds(5))) << i;
  };
  // Some 34 KB unread stay within the bound, whatever the kernel holds.
  for (int i = 0; i < 30; ++i) post(i);
  ASSERT_TRUE(stalled.WaitFor(text(29) + "</span></li>\n", seconds(5)));
  EXPECT_EQ(rows(stalled), rows(reader));
  EXPECT_FALSE(stalled.closed());

  // Some 220 KB unread: more than the bound and the kernel's buffers together.
  for (int i = 30; i < 230; ++i) post(i);
  EXPECT_TRUE(stalled.WaitClosed(seconds(10))) << stalled.bytes().size();
  EXPECT_FALSE(Contains(stalled.bytes(), text(229)));
  EXPECT_LT(stalled.bytes().size(), reader.bytes().size());
  EXPECT_TRUE(rows(reader).starts_with(rows(stalled)));

  // The others are served on.
  EXPECT_TRUE(VisitOnce(port, "/Gabbleton/").answered);
  post(230);
  EXPECT_FALSE(reader.closed());
  // The cut-off reader may listen again.
  Stream again(port, ListenRequest(alice, "0"));
  EXPECT_TRUE(again.WaitFor(text(230) + "</span></li>\n", seconds(5)));
}

struct ListenerLimitCase {
  std::string setting;
  int streams;  // how many may listen at once
};

TEST(ConversationListeners, BeyondMaxListenersARefreshingPageWithTheRows) {
  for (const ListenerLimitCase& c : {ListenerLimitCase{"MaxListeners=1\r\n", 1},
                                     ListenerLimitCase{"MaxListeners=0\r\n", 0}}) {
    SCOPED_TRACE(c.setting);
    ServerProcess server(ConversationOptions(c.setting));
    const int port = server.port();
    Chatter alice = Enter(port, "Alice");  // message 2
    Chatter bob = Enter(port, "Bob");      // 3
    std::vector<std::unique_ptr<Stream>> open;
    for (int i = 0; i < c.streams; ++i) {
      open.push_back(std::make_unique<Stream>(port, ListenRequest(alice, "2")));
      ASSERT_TRUE(open.back()->WaitFor(LiveListStart, seconds(5)));
      ExpectStreamHead(*open.back());
    }
    const auto fallback = [&] {
      Stream extra(port, ListenRequest(bob, "2"));
      EXPECT_TRUE(extra.WaitClosed(seconds(5)));
      return extra.bytes();
    };
    const std::string page = fallback();
    EXPECT_TRUE(IsWholeAnswer(page)) << page;
    EXPECT_FALSE(Contains(page, "X-Accel-Buffering")) << page;
    const std::string body = BodyOf(page);
    EXPECT_TRUE(body.starts_with("<!DOCTYPE html>\n")) << body;
    EXPECT_TRUE(Contains(page, "\r\nRefresh: 10\r\n")) << page;
    EXPECT_TRUE(Contains(body, "Live updates are busy just now")) << body;
    EXPECT_TRUE(body.ends_with("</ol></main></body></html>\n")) << body;
    EXPECT_EQ(RowNumbers(body), std::vector<int>{3}) << body;
    // Bob's own row: new to the page, but never marked so for its author.
    EXPECT_TRUE(std::regex_search(body, std::regex(RowPattern(3, false, "Bob", "...has entered the Forum"))))
        << body;

    // A listener that leaves makes room again.
    if (c.streams == 0) continue;
    open.clear();
    bool streamed = false;
    for (int attempt = 0; attempt < 50 && !streamed; ++attempt) {
      Stream next(port, ListenRequest(bob, "2"));
      next.WaitFor(LiveListStart, seconds(5));
      streamed = !Contains(next.Headers(), "Content-Length");
      if (!streamed) std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(streamed);
  }
}

// The key with its last digit changed.
std::string Flipped(std::string key) {
  if (!key.empty()) key.back() = key.back() == '0' ? '1' : '0';
  return key;
}

TEST(ConversationKeys, AWrongKeyStoresNothingAndEndsTheSession) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");
  Chatter bob = Enter(port, "Bob");
  const std::string key = alice.Field("Key");
  const std::string listenKey = StreamKey(alice);
  ASSERT_NE(key, bob.Field("Key"));
  Stream watcher(port, ListenRequest(bob));
  ASSERT_TRUE(watcher.WaitFor(LiveListStart, seconds(5)));

  const std::vector<std::pair<std::string, std::optional<std::string>>> keys = {
      {"another participant's key", bob.Field("Key")},
      {"the stream address's key", listenKey},  // it leaks to proxies' logs
      {"one digit changed", Flipped(key)},
      {"one digit more", key + "0"},
      {"one digit less", key.substr(0, key.size() - 1)},
      {"empty", ""},
      {"left out", std::nullopt},
  };
  for (const auto& [what, sent] : keys) {
    SCOPED_TRACE(what);
    const std::string page = alice.page;
    ExpectNotice(Send(alice, "intruder " + what, {{"Key", sent}}), "Your session has ended.");
    EXPECT_EQ(alice.page, page);
  }
  // The right key still works, and its row is the first the watcher gets.
  Send(alice, "the real Alice");
  ASSERT_TRUE(watcher.WaitFor("the real Alice</span></li>\n", seconds(5)));
  EXPECT_TRUE(std::regex_match(watcher.Rows(), std::regex(RowPattern(4, true, "Alice", "the real Alice"))))
      << watcher.bytes();
  const std::string bobsPage = BodyOf(Send(bob, ""));
  EXPECT_FALSE(Contains(bobsPage, "intruder")) << bobsPage;
  EXPECT_EQ(RowNumbers(bobsPage), (std::vector<int>{4, 3, 2, 1})) << bobsPage;

  // A stream asked for with a key not the slot's.
  const auto query = [](const std::string& forum, const std::string& slot, const std::string& k) {
    return "Forum_ID=" + forum + "&User_ID=" + slot + "&Key=" + k + "&LastRead=0";
  };
  const std::vector<std::string> queries = {
      query("0", "1", StreamKey(bob)),  query("0", "1", Flipped(listenKey)),
      query("0", "1", ""),              query("0", "1", listenKey + "0"),
      query("0", "7", listenKey),       // a free slot
      query("1", "1", listenKey),       // another forum
  };
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    Stream refused(port, ListenRequest(q));
    EXPECT_TRUE(refused.WaitClosed(seconds(5)));
    const std::string& answer = refused.bytes();
    EXPECT_TRUE(IsWholeAnswer(answer)) << answer;
    EXPECT_TRUE(Contains(answer, "<title>Session ended</title>")) << answer;
    EXPECT_TRUE(Contains(answer, "Your session has ended.")) << answer;
    EXPECT_EQ(RowNumbers(answer), std::vector<int>{}) << answer;
  }
  // Its own address still opens Alice's stream.
  Stream own(port, ListenRequest(query("0", "1", listenKey)));
  EXPECT_TRUE(own.WaitFor("the real Alice</span></li>\n", seconds(5))) << own.bytes();
}

TEST(ConversationNames, ANameIsOnePersonsPerForumUntilItsHolderLeaves) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");
  Stream watcher(port, ListenRequest(alice));
  ASSERT_TRUE(watcher.WaitFor(LiveListStart, seconds(5)));

  for (const std::string name : {"Alice", "alice", " Alice ", "ALICE", "  alIce  "}) {
    SCOPED_TRACE("[" + name + "]");
    ExpectNotice(SendForumForm(port, SelectionPage(port, name), 0), "is in use in this forum.");
  }
  for (const std::string name : {"", "   "}) {
    SCOPED_TRACE("[" + name + "]");
    ExpectNotice(SendForumForm(port, SelectionPage(port, "Ann"), 0, "", {{"UserName", name}}),
                 "You MUST have User Name");
  }
  // Another forum is another set of names.
  Enter(port, "alice", 1);

  // Nothing was stored for the refused: Alice's own next row is the first.
  Send(alice, "still the only one");
  ASSERT_TRUE(watcher.WaitFor("still the only one</span></li>\n", seconds(5)));
  EXPECT_EQ(RowNumbers(watcher.Rows()), std::vector<int>{3}) << watcher.bytes();

  const CtlRun kicked = RunCtl(server, {"kick", "0", alice.Field("User_ID")});
  ASSERT_EQ(kicked.status, 0) << kicked.out;
  Chatter again = Enter(port, "alice");
  EXPECT_NE(again.Field("Key"), alice.Field("Key"));
  EXPECT_TRUE(Contains(again.page, "<b class=\"gb-name\">alice</b>: <span class=\"gb-text\">...has entered"))
      << again.page;
}

TEST(ConversationKick, AKickEndsTheKeyAndClosesItsStream) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");
  Chatter bob = Enter(port, "Bob");
  Stream alices(port, ListenRequest(alice));
  Stream bobs(port, ListenRequest(bob));
  ASSERT_TRUE(alices.WaitFor(LiveListStart, seconds(5)));
  ASSERT_TRUE(bobs.WaitFor(LiveListStart, seconds(5)));

  const CtlRun kicked = RunCtl(server, {"kick", "0", alice.Field("User_ID")});
  EXPECT_EQ(kicked.status, 0) << kicked.out;
  EXPECT_EQ(kicked.out, "participant " + alice.Field("User_ID") + " removed\n");
  EXPECT_TRUE(alices.WaitClosed(seconds(5))) << alices.bytes();

  // The stream said why before it closed, and so does whatever the page asks next.
  EXPECT_TRUE(Contains(alices.bytes(), "The operator removed you from this forum.")) << alices.bytes();
  ExpectNotice(Send(alice, "after the kick"), "The operator removed you from this forum.");
  Stream refused(port, ListenRequest(alice));
  EXPECT_TRUE(refused.WaitClosed(seconds(5)));
  EXPECT_TRUE(Contains(refused.bytes(), "The operator removed you from this forum.")) << refused.bytes();

  // Bob listens on; the kicked post never reached him.
  Send(bob, "anyone?");
  ASSERT_TRUE(bobs.WaitFor("anyone?</span></li>\n", seconds(5))) << bobs.bytes();
  EXPECT_FALSE(Contains(bobs.bytes(), "after the kick"));
  EXPECT_EQ(RowNumbers(bobs.Rows()), std::vector<int>{4}) << bobs.bytes();
}

TEST(ConversationSingle, APageSentTwiceStoresOnce) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");
  Chatter bob = Enter(port, "Bob");
  Stream watcher(port, ListenRequest(bob));
  ASSERT_TRUE(watcher.WaitFor(LiveListStart, seconds(5)));

  Chatter resent = alice;  // the same page, sent again (a reload, a double click)
  Send(alice, "only once");
  const std::string again = BodyOf(Send(resent, "only once"));
  EXPECT_EQ(FieldOf(again, "Key"), alice.Field("Key")) << again;
  EXPECT_EQ(CountOf(again, "only once</span>"), 1) << again;
  // The same words from a page of their own are a message of their own.
  Send(alice, "only once");
  Send(alice, "done");
  ASSERT_TRUE(watcher.WaitFor("done</span></li>\n", seconds(5)));
  EXPECT_EQ(CountOf(watcher.bytes(), "only once</span>"), 2) << watcher.bytes();
  EXPECT_EQ(RowNumbers(watcher.Rows()), (std::vector<int>{4, 5, 6})) << watcher.bytes();
}

TEST(ConversationSingle, ASelectionFormSentTwiceEntersOnce) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  const std::string selection = SelectionPage(port, "Ann");
  const std::string first = BodyOf(SendForumForm(port, selection, 0));
  const std::string second = BodyOf(SendForumForm(port, selection, 0));
  ASSERT_TRUE(std::regex_match(FieldOf(first, "Key"), std::regex("[0-9a-f]{32}"))) << first;
  EXPECT_EQ(FieldOf(second, "Key"), FieldOf(first, "Key"));
  EXPECT_EQ(FieldOf(second, "User_ID"), FieldOf(first, "User_ID"));
  EXPECT_EQ(CountOf(second, "...has entered the Forum"), 1) << second;
  EXPECT_EQ(RowNumbers(second), (std::vector<int>{2, 1})) << second;
  const CtlRun participants = RunCtl(server, {"participants", "0"});
  EXPECT_EQ(CountOf(participants.out, "\n"), 1) << participants.out;
  // A new selection page is a new entry: the name is taken.
  ExpectNotice(SendForumForm(port, SelectionPage(port, "Ann"), 0), "is in use in this forum.");
}

TEST(ConversationPrivate, AMessageToOneReachesOnlyItsRecipient) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");
  Chatter bob = Enter(port, "Bob Two");
  Chatter carol = Enter(port, "Carol");
  Stream alices(port, ListenRequest(alice));
  Stream bobs(port, ListenRequest(bob));
  Stream carols(port, ListenRequest(carol));
  for (Stream* s : {&alices, &bobs, &carols}) ASSERT_TRUE(s->WaitFor(LiveListStart, seconds(5)));

  struct Case {
    std::string typed;
    std::string notice;  // empty: delivered to Bob Two
  };
  const std::vector<Case> cases = {
      {"/msg \"Bob Two\" psst one", ""},
      {"/MSG \"bob two\"   psst two", ""},
      {"/msg Bob psst three", "No one named &quot;Bob&quot; is in this forum."},
      {"/msg Nobody psst four", "No one named &quot;Nobody&quot; is in this forum."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string page = BodyOf(Send(alice, c.typed));
    EXPECT_EQ(Contains(page, "<p class=\"gb-notice\" role=\"status\">" + c.notice + "</p>"),
              !c.notice.empty())
        << page;
  }
  Send(alice, "/me waves");  // to all, after the private ones

  const std::string privateRow =
      "<b class=\"gb-name\">Alice</b> <span class=\"gb-mark\">private to Bob Two</span>: "
      "<span class=\"gb-text\">";
  const std::string actionRow = "<span class=\"gb-text\">* <b class=\"gb-name\">Alice</b> waves</span></li>\n";
  for (Stream* s : {&alices, &bobs, &carols}) ASSERT_TRUE(s->WaitFor(actionRow, seconds(5)));
  const std::string bobsPage = BodyOf(Send(bob, ""));
  const std::string carolsPage = BodyOf(Send(carol, ""));
  for (const std::string* seen : {&alices.bytes(), &bobs.bytes(), &bobsPage}) {
    EXPECT_TRUE(Contains(*seen, privateRow + "psst one</span>")) << *seen;
    EXPECT_TRUE(Contains(*seen, privateRow + "psst two</span>")) << *seen;
    EXPECT_TRUE(std::regex_search(*seen, std::regex("class=\"gb-row gb-private[^\"]*\">[^\n]*psst one")))
        << *seen;
  }
  const std::string carolsRows = carols.Rows();
  for (const std::string* seen : {&carolsRows, &carolsPage}) {
    EXPECT_FALSE(Contains(*seen, "psst")) << *seen;
    EXPECT_FALSE(Contains(*seen, "class=\"gb-row gb-private")) << *seen;
  }
  for (const std::string* seen : {&alices.bytes(), &bobs.bytes(), &carols.bytes(), &carolsPage}) {
    EXPECT_FALSE(Contains(*seen, "psst three")) << *seen;
    EXPECT_FALSE(Contains(*seen, "psst four")) << *seen;
    EXPECT_TRUE(std::regex_search(*seen, std::regex("<li id=\"m7\" class=\"gb-row gb-action[^\"]*\">[^\n]*"
                                                    "\\* <b class=\"gb-name\">Alice</b> waves")))
        << *seen;
  }
  // Messages 5 and 6 are the private ones: Carol's numbers skip them.
  EXPECT_EQ(RowNumbers(carols.Rows()), std::vector<int>{7}) << carols.bytes();
  EXPECT_EQ(RowNumbers(bobs.Rows()), (std::vector<int>{4, 5, 6, 7})) << bobs.bytes();
}

TEST(ConversationPage, TheNewestScrollbackNewestFirstWithTheUnreadMarked) {
  ServerProcess server(ConversationOptions("Scrollback=3\r\n"));
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");  // 2; her page has read up to 2
  Chatter bob = Enter(port, "Bob");      // 3
  Send(bob, "from Bob");                 // 4
  const std::string page = BodyOf(Send(alice, "from Alice"));  // 5
  EXPECT_EQ(RowNumbers(page), (std::vector<int>{5, 4, 3})) << page;
  // New to her: what others wrote after her page, not her own line.
  EXPECT_TRUE(std::regex_search(page, std::regex(RowPattern(5, false, "Alice", "from Alice")))) << page;
  EXPECT_TRUE(std::regex_search(page, std::regex(RowPattern(4, true, "Bob", "from Bob")))) << page;
  EXPECT_TRUE(std::regex_search(page, std::regex(RowPattern(3, true, "Bob", "...has entered the Forum"))))
      << page;
  EXPECT_EQ(alice.Field("LastRead"), "5");
  const std::string next = BodyOf(Send(alice, ""));
  EXPECT_EQ(RowNumbers(next), (std::vector<int>{5, 4, 3})) << next;
  EXPECT_FALSE(Contains(next, "gb-new")) << next;
}

TEST(ConversationAddresses, NoPageShowsAVisitorsAddress) {
  // The public address keeps the server's own name out of the links, so any
  // "127.0.0." left is a visitor's.
  ServerOptions options = ConversationOptions("PublicURL=http://chat.example/\r\nMaxListeners=1\r\n");
  options.showHostName = "1";
  ServerProcess server(options);
  const int port = server.port();
  const std::string far = "127.0.0.77";

  std::map<std::string, std::string> seen;  // what, as the visitor got it
  seen["login form"] = Ask(port, "GET /Gabbleton/ HTTP/1.0\r\n\r\n", far);
  seen["selection page"] = Ask(port, PostRequest("/UserLogin.X", "UserName=Ann&Sex=F&Age=30"), far);
  seen["entering page"] = SendForumForm(port, SelectionPage(port, "Ann", far), 0, far);
  Chatter ann{port, far, BodyOf(seen["entering page"])};
  Chatter bob = Enter(port, "Bob");  // from 127.0.0.1
  Stream stream(port, ListenRequest(ann), far);
  ASSERT_TRUE(stream.WaitFor(LiveListStart, seconds(5)));
  seen["Bob's page"] = Send(bob, "hi Ann");
  seen["Ann's page"] = Send(ann, "hi Bob");
  seen["private page"] = Send(ann, "/msg Bob psst");
  seen["no one named"] = Send(ann, "/msg Zed psst");
  seen["name in use"] = SendForumForm(port, SelectionPage(port, "Ann", far), 0, far);
  seen["no name"] = SendForumForm(port, SelectionPage(port, "Ann", far), 0, far, {{"UserName", ""}});
  seen["session ended"] = Send(ann, "x", {{"Key", "0"}});
  seen["stream ended"] = Ask(port, ListenRequest("Forum_ID=0&User_ID=1&Key=0&LastRead=0"), far);
  seen["refreshing frame"] = Ask(port, ListenRequest(bob, "0"), far);
  seen["pointer page"] = Ask(port, "GET /elsewhere HTTP/1.0\r\n\r\n", far);
  ASSERT_TRUE(stream.WaitFor("psst</span></li>\n", seconds(5)));
  seen["stream"] = stream.bytes();
  for (const auto& [what, text] : seen) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(text.starts_with("HTTP/1.0 200 OK\r\n")) << text;
    EXPECT_FALSE(Contains(text, "127.0.0.")) << text;
  }
  // The server does know them: the operator sees them.
  const CtlRun participants = RunCtl(server, {"participants", "0"});
  EXPECT_TRUE(Contains(participants.out, "Ann (F/30) from 127.0.0.77")) << participants.out;
  EXPECT_TRUE(Contains(participants.out, "Bob (F/30) from 127.0.0.1")) << participants.out;
}

TEST(ConversationSlots, StreamsLeaveTheSlotsServing) {
  RaiseDescriptorLimit(2048);
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  // More streams than the 99 slots, a few per address, each a reader of
  // its own (one reader holds at most 4).
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 150; ++i) {
    const std::string source = "127.0.0." + std::to_string(10 + i % 10);
    const Chatter reader = Enter(port, "Reader" + std::to_string(i), 0, source);
    streams.push_back(std::make_unique<Stream>(port, ListenRequest(reader), source));
    ASSERT_TRUE(streams.back()->WaitFor(LiveListStart, seconds(5))) << i << streams.back()->bytes();
    ASSERT_FALSE(Contains(streams.back()->Headers(), "Content-Length")) << i;
  }
  const Visit visit = VisitOnce(port, "/Gabbleton/");
  EXPECT_TRUE(visit.answered);
  Chatter bob = Enter(port, "Bob");
  Send(bob, "to all 150");
  for (std::size_t i = 0; i < streams.size(); ++i) {
    EXPECT_TRUE(streams[i]->WaitFor("to all 150</span></li>\n", seconds(5))) << i;
  }
}

TEST(ConversationSignals, RestartKeepsEveryStreamShutdownClosesThem) {
  struct Case {
    int signal;
    const char* name;
  };
  for (const Case& c : {Case{SIGHUP, "SIGHUP"}, Case{SIGUSR1, "SIGUSR1"}}) {
    SCOPED_TRACE(c.name);
    ServerProcess server(ConversationOptions());
    const int port = server.port();
    Chatter alice = Enter(port, "Alice");
    Chatter bob = Enter(port, "Bob", 1);
    std::vector<std::unique_ptr<Stream>> streams;
    for (const Chatter* chatter : {&alice, &alice, &bob}) {
      streams.push_back(std::make_unique<Stream>(port, ListenRequest(*chatter)));
      ASSERT_TRUE(streams.back()->WaitFor(LiveListStart, seconds(5)));
    }
    server.Signal(c.signal);
    if (c.signal == SIGHUP) {
      // The reload keeps every session: the streams stay open and the old
      // page posts on.
      ASSERT_TRUE(server.WaitForStderr("SIGHUP: Gabbleton.INI and the templates reloaded", seconds(5)))
          << server.Stderr();
      Send(alice, "after the restart");  // forum 0: Alice's two streams
      Send(bob, "after the restart");    // forum 1: Bob's
      for (const auto& stream : streams) {
        EXPECT_TRUE(stream->WaitFor("after the restart</span></li>\n", seconds(5))) << stream->bytes();
      }
      continue;
    }
    // Shutdown closes them at the next tick, within 5 s.
    for (const auto& stream : streams) EXPECT_TRUE(stream->WaitClosed(seconds(8)));
    server.Signal(SIGUSR1);  // Server Shutdown off: Alice may listen again
    bool streamed = false;
    for (int attempt = 0; attempt < 50 && !streamed; ++attempt) {
      Stream next(port, ListenRequest(alice));
      streamed = next.WaitFor(StreamHeaderEnd, seconds(2));
      if (!streamed) std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(streamed);
  }
}

TEST(ConversationIdle, AnOpenStreamKeepsItsParticipant) {
  ServerOptions options = ConversationOptions();
  options.idleLimit = "2";
  ServerProcess server(options);
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");
  Chatter bob = Enter(port, "Bob");
  Chatter carol = Enter(port, "Carol");
  Stream alices(port, ListenRequest(alice));
  auto carols = std::make_unique<Stream>(port, ListenRequest(carol));
  ASSERT_TRUE(alices.WaitFor(LiveListStart, seconds(5)));
  ASSERT_TRUE(carols->WaitFor(LiveListStart, seconds(5)));
  // Four times the limit, a tick or more past it.
  std::this_thread::sleep_for(seconds(8));

  const std::string bobs = Send(bob, "am I here");  // no stream: timed out
  EXPECT_TRUE(IsWholeAnswer(bobs)) << bobs;
  EXPECT_EQ(FieldOf(BodyOf(bobs), "Key"), "<missing>") << bobs;
  EXPECT_NE(FieldOf(BodyOf(Send(alice, "still here")), "Key"), "<missing>");
  // The limit counts from the stream's close, not from her last page.
  carols.reset();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_NE(FieldOf(BodyOf(Send(carol, "just left")), "Key"), "<missing>");

  ASSERT_TRUE(alices.WaitFor("just left</span></li>\n", seconds(5))) << alices.bytes();
  EXPECT_TRUE(Contains(alices.bytes(), "still here</span></li>\n"));
  EXPECT_FALSE(Contains(alices.bytes(), "am I here"));
}

// The classic login form without templates, byte for byte.
std::string ClassicLoginForm(int port) {
  return "<FORM METHOD=\"POST\" ACTION=\"http://127.0.0.1:" + std::to_string(port) +
         "/UserLogin.X\">"
         R"html(<CENTER><TABLE BORDER=0 CELLSPACING=0 CELLPADDING=0><TR ALIGN=RIGHT>)html"
         R"html(<TD ALIGN=RIGHT WIDTH=250>Name (Required):</TD>)html"
         R"html(<TD ALIGN=LEFT><INPUT MAXLENGTH=25 NAME="UserName" SIZE="25" VALUE=""></TD></TR>)html"
         R"html(<TR><TD ALIGN=RIGHT WIDTH=250>Gender (Optional):</TD>)html"
         R"html(<TD ALIGN=LEFT ><INPUT TYPE="RADIO" NAME="Sex" VALUE="M">Male)html"
         R"html(<INPUT TYPE="RADIO" NAME="Sex" VALUE="F">Female)html"
         R"html(<INPUT TYPE="RADIO" NAME="Sex" VALUE="??" CHECKED>Not Telling</TD></TR>)html"
         R"html(<TR><TD ALIGN=RIGHT WIDTH=250>Age (Optional):</TD>)html"
         R"html(<TD ALIGN=LEFT ><INPUT MAXLENGTH=2 NAME="Age" SIZE="2" VALUE=""></TD></TR>)html"
         R"html(</TABLE>)html"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"LastRead\" VALUE=\"0\">\r\n"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"Message\" VALUE=\"\">\r\n"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"User_ID\" VALUE=\"-1\">\r\n"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"IconURL\" VALUE=\"\">\r\n"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"Private\" VALUE=\"\">\r\n"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"Time\" VALUE=\"NEWUSER\">\r\n"
         R"html(<INPUT TYPE="SUBMIT" VALUE="Choose a Forum"></FORM>)html";
}

TEST(ConversationOff, WithoutTheSettingThePagesAreTheClassicOnes) {
  for (const std::string setting : {"", "Conversation=0\r\n", "Conversation=2\r\n"}) {
    SCOPED_TRACE("[" + setting + "]");
    ServerOptions options;
    options.forums = "Forum#001=Chess\r\n";
    options.settings = setting;
    ServerProcess server(options);
    const int port = server.port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    const std::string login = Exchange(port, "GET /Gabbleton/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(BodyOf(login), ClassicLoginForm(port));
    EXPECT_TRUE(IsWholeAnswer(login)) << login;

    const std::string selection = BodyOf(Exchange(port, PostRequest("/UserLogin.X", "UserName=Ann&Sex=F&Age=30")));
    EXPECT_TRUE(Contains(selection, "<CENTER><TABLE Width=75% BORDER=1><TR><TD ALIGN=CENTER>Forum Name</TD>"))
        << selection;
    EXPECT_TRUE(Contains(selection, "<TR><TD ALIGN=CENTER><FORM METHOD=\"POST\" ACTION=\"" + base +
                                        "/Forum.X\"><INPUT TYPE=\"HIDDEN\" NAME=\"Forum_ID\" VALUE=\"1\">"))
        << selection;

    const std::string page = BodyOf(Exchange(port, PostRequest("/Forum.X", ChatBody("Ann", "0", "", "-1", "NEWUSER"))));
    EXPECT_EQ(Hidden(page, "User_ID"), "1") << page;
    EXPECT_TRUE(Contains(page, "<FORM METHOD=")) << page;
    EXPECT_TRUE(Contains(page, "<I>Ann [127.0.0.1]</I>")) << page;  // ShowHostName=1
    for (const std::string* text : {&login, &selection, &page}) {
      EXPECT_FALSE(Contains(*text, "gb-")) << *text;
      EXPECT_FALSE(Contains(*text, "Key")) << *text;
      EXPECT_FALSE(Contains(*text, "NAME=\"Page\"")) << *text;
    }
    // No streams: a listen request is one more unknown path.
    const std::string listen = Exchange(port, ListenRequest("Forum_ID=0&User_ID=1&Key=&LastRead=0"));
    EXPECT_TRUE(std::regex_match(BodyOf(listen), std::regex("Please use the <A HREF=\"http://[0-9.]+:" +
                                                            std::to_string(port) +
                                                            "/Gabbleton/\">Gabbleton Forum Selection form\\.</A>\r\n")))
        << listen;
  }
}

}  // namespace
}  // namespace gabbleton::e2e
