// The operator's control commands and the moderation procedures under them,
// on fake sockets, panel and clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/banned.h"
#include "control/commands.h"
#include "control/json_text.h"
#include "control/message_text.h"
#include "control/protocol.h"
#include "forum/forum_list.h"
#include "forum/message_store.h"
#include "forum/moderation.h"
#include "forum/participants.h"
#include "scoped_directory.h"
#include "server_fixture.h"
#include "stats/statistics.h"

namespace gabbleton::testing {
namespace {

// Instead of acting on notices, this front end counts them, so a test can tell a command that
// changed the settings from one that changed the message stores. The shutdown switch is passed on
// to the fake panel, where the core and the tests read it back.
class FakeControlFrontEnd : public ControlFrontEnd {
 public:
  explicit FakeControlFrontEnd(FakePanel& panel) : panel_(panel) {}
  void SetShutdown(bool on) override { panel_.shutdown = on; }
  void SettingsChanged() override { ++settingsChanged; }
  void StoresChanged() override { ++storesChanged; }
  int settingsChanged = 0;
  int storesChanged = 0;

 private:
  // Held by reference, so the panel must outlive this object. In ControlCommands it does: the
  // panel belongs to the base fixture, which is built before the derived members and destroyed
  // after them.
  FakePanel& panel_;
};

class ControlCommands : public ServerFixture {
 protected:
  // Word 0 of a request names the form of the answer, so "text" is put in front of the command.
  // Tests that want JSON, or a form that does not exist, call RunControlCommand themselves.
  ControlAnswer Run(std::vector<std::string> words) {
    words.insert(words.begin(), "text");
    return RunControlCommand(server, frontEnd, words);
  }
  // A newcomer from connection slot `index` in forum 0; gives its participant slot.
  int Enter(const std::string& name, int index) {
    std::string id = "-1";
    UpdateParticipant(server, 0, static_cast<std::int16_t>(index), name, id, "F/30");
    return static_cast<int>(ReadUserId(id));
  }
  FakeControlFrontEnd frontEnd{panel};
};

TEST(ControlProtocol, WordsSurviveTheRequestLine) {
  // Each list carries something a one-line encoding could lose: a blank inside a word, a percent
  // sign, line breaks, a tab, an empty last word, a byte above 127, and the characters a form
  // encoding treats specially.
  const std::vector<std::vector<std::string>> cases = {
      {"text", "status"},
      {"json", "post", "0", "two words", "100%", "line\r\nbreak", "tab\there"},
      {"text", "forum", "add", ""},
      {"text", "post", "0", "caf\xE9", "a+b=c&d"},
  };
  for (const auto& words : cases) {
    const std::string line = EncodeRequest(words);
    ASSERT_TRUE(line.ends_with("\n"));
    // The first newline found must be the last character. A raw line break left inside a word
    // would cut one request into two for a reader that works line by line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // DecodeRequest takes the line without its ending, so the newline is cut off here first.
    const auto decoded = DecodeRequest(line.substr(0, line.size() - 1));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, words);
  }
  // A percent sign with no digits, with one digit and with letters that are not hexadecimal: each
  // makes the whole request unreadable instead of being taken literally.
  for (const char* malformed : {"text %", "text %4", "text %zz"}) {
    EXPECT_FALSE(DecodeRequest(malformed).has_value()) << malformed;
  }
  // CR and LF are each replaced by one blank, which is why two stand between a and b. The answer
  // therefore stays on a single line after its leading plus sign.
  EXPECT_EQ(AnswerLine("a\r\nb"), "+a  b\n");
}

TEST(ControlJson, StringsAreEscapedAndLatin1BecomesUtf8) {
  // The pairs hold the input and the JSON literal with its quotes. The NUL case gives its length,
  // 8, because building the string from the bare literal would stop at the zero byte. Latin-1
  // bytes widen to two bytes: E9 becomes C3 A9, and FF becomes C3 BF.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\r\nb\tc", "\"a\\r\\nb\\tc\""},
      {std::string("nul\0bel\x07", 8), "\"nul\\u0000bel\\u0007\""},
      {"caf\xE9 \xFF", "\"caf\xC3\xA9 \xC3\xBF\""},
      // Valid UTF-8 goes through as it is; each byte of a broken sequence is Latin-1.
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC3(", "\"\xC3\x83(\""},                          // lead byte without its continuation
      {"\xE2\x82", "\"\xC3\xA2\xC2\x82\""},                // cut short at the end
      {"\xC0\xAF", "\"\xC3\x80\xC2\xAF\""},                // overlong "/"
      {"\xED\xA0\x80", "\"\xC3\xAD\xC2\xA0\xC2\x80\""},  // a surrogate
      {"\xF4\x90\x80\x80", "\"\xC3\xB4\xC2\x90\xC2\x80\xC2\x80\""},  // above U+10FFFF
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(JsonString(text), json) << text;
}

TEST(ControlJson, StatisticsTextsBecomeNumbersOrNull) {
  // Thousands commas go and closing zeros after the point are dropped, so "1,765.16" gives 1765.16
  // and "0.10" gives 0.1. An empty text counts as 0, while a text that is not one plain number,
  // such as "12 KB" or "1.2.3", gives null.
  const std::pair<std::string, std::string> cases[] = {
      {"X", "null"},         {"", "0"},       {".00", "0"},       {"1,765.16", "1765.16"},
      {"0.10", "0.1"},       {"318", "318"},  {"1,234,567", "1234567"}, {"12 KB", "null"},
      {"1.2.3", "null"},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(JsonFigure(text), json) << text;
}

TEST_F(ControlCommands, DeletedMessageIsShownNowhereAndItsNumberStays) {
  // The store begins with the welcome line as message 1, so these two posts take the next numbers.
  AdministratorPost(server, 0, "Administrator", "one");    // 2
  AdministratorPost(server, 0, "Spammer", "buy pills");    // 3
  EXPECT_EQ(DeleteForumMessage(server, 0, 3), ModerationResult::Done);
  // The entry is still in the store after the first deletion, yet asking again is answered as if
  // the number did not exist.
  EXPECT_EQ(DeleteForumMessage(server, 0, 3), ModerationResult::NoSuchMessage);
  EXPECT_EQ(DeleteForumMessage(server, 0, 42), ModerationResult::NoSuchMessage);
  // Forum numbers start at 0 and the list holds at most 101 forums, so 100 is the highest and 101
  // is the first number outside.
  EXPECT_EQ(DeleteForumMessage(server, 101, 1), ModerationResult::NoSuchForum);

  // Rows are asked for as by a reader who has seen message 2. Newest still moves to 3 although the
  // row is left out, so the reader gets past the deleted message and is shown the line for no new
  // messages.
  const MessageRows unread = BuildMessageRows(server, 0, 2);
  EXPECT_EQ(unread.Newest, 3);
  EXPECT_EQ(unread.Rows.find("pills"), std::string::npos);
  EXPECT_NE(unread.Rows.find("No New Messages"), std::string::npos);
  EXPECT_EQ(ForumActivityText(server, 0), "Administrator - one\r\nAdministrator - Welcome !\r\n");
  // This looks into the store itself and not at built pages, since hiding the row while keeping
  // its text would satisfy the checks above.
  for (const StoredMessage& m : server.state.ForumMessages[0]) {
    EXPECT_EQ(m.Text.find("pills"), std::string::npos);  // the text itself is gone
  }
  AdministratorPost(server, 0, "Administrator", "next");
  // Number 3 is not handed out again. Reusing it would make the new message look already read to
  // those whose last read number is 3.
  EXPECT_EQ(server.state.ForumMessages[0].back().Number, 4);
}

TEST_F(ControlCommands, KickRemovesTheParticipantAndWritesTheLogoffLine) {
  // The log is opened by a relative name, so the test needs a working directory of its own before
  // anything is logged.
  ScopedWorkingDirectory directory;
  server.settings.LogSetting = 1;
  const int ann = Enter("Ann", 5);
  const int bob = Enter("Bob", 6);
  // Thirty seconds pass between entry and kick. They come back as the 30 visitor seconds below and
  // in the log line, whose time is 09:05:37 because the fake clock starts at 09:05:07.
  clock.now += 30;
  ASSERT_EQ(server.state.CurrentVisitors, 2);

  EXPECT_EQ(KickParticipant(server, 0, ann), ModerationResult::Done);
  const ForumRegistry& registry = server.state.ForumParticipants[0];
  EXPECT_EQ(registry.Count, 1);
  EXPECT_EQ(server.state.CurrentVisitors, 1);
  EXPECT_EQ(server.state.TotalVisitorSeconds, 30);
  // Both places that hold the name are checked: the slot and the prepared table text. Bob's row
  // must survive the change to the table.
  EXPECT_EQ(registry.Slots[ann].NameText, "");
  EXPECT_EQ(registry.Table.find("Ann"), std::string::npos);
  EXPECT_NE(registry.Table.find("Bob [10.0.0.6]"), std::string::npos);
  // Binary mode keeps the CR LF at the end of the line as written, so the comparison below can be
  // exact on every platform.
  std::ifstream in("GabbletonUsers.LOG", std::ios::binary);
  std::stringstream log;
  log << in.rdbuf();
  // The stay is the whole visit: no idle limit taken off.
  EXPECT_EQ(log.str(), "\"Tue 03 Sep 2024 09:05:37\",\"LOGOFF\",\" 0\",\"Ann [10.0.0.5]\",\"30\",\"F/30\",\"\"\r\n");

  // A slot already emptied, slot 0 and slot 101 all give the same answer. Participants are
  // numbered from 1, so 0 names nobody.
  EXPECT_EQ(KickParticipant(server, 0, ann), ModerationResult::NoSuchParticipant);
  EXPECT_EQ(KickParticipant(server, 0, 0), ModerationResult::NoSuchParticipant);
  EXPECT_EQ(KickParticipant(server, 0, 101), ModerationResult::NoSuchParticipant);
  // Bob's slot is still valid here, so it is the forum number alone that causes the refusal.
  EXPECT_EQ(KickParticipant(server, -1, bob), ModerationResult::NoSuchForum);
}

TEST_F(ControlCommands, ABannedPeerIsTurnedAwayUncounted) {
  EXPECT_TRUE(BanAddress(server.settings, "203.0.113.9"));
  // The result tells whether the list changed: banning an address already listed gives false, and
  // so does lifting a ban that is not there.
  EXPECT_FALSE(BanAddress(server.settings, "203.0.113.9"));
  sockets.requestAddress = "203.0.113.9";
  // ConnectionRequest gives true for the banned peer as well as for the accepted one later, so its
  // result does not tell them apart. The fake socket's lists do.
  EXPECT_TRUE(ConnectionRequest(server));
  ASSERT_EQ(sockets.turnedAway.size(), 1u);
  EXPECT_EQ(sockets.turnedAway[0], BannedAnswer(server));
  // Being turned away with an answer is counted apart from a plain refusal, and neither an
  // accepted socket nor a counted connection results from it.
  EXPECT_EQ(sockets.refused, 0);
  EXPECT_TRUE(sockets.accepted.empty());
  EXPECT_EQ(server.state.TotalConnections, 0);

  EXPECT_TRUE(UnbanAddress(server.settings, "203.0.113.9"));
  EXPECT_FALSE(UnbanAddress(server.settings, "203.0.113.9"));
  EXPECT_TRUE(ConnectionRequest(server));
  // The number turned away stays at one from the first attempt, while the same address is now
  // accepted and counted.
  EXPECT_EQ(sockets.turnedAway.size(), 1u);
  EXPECT_EQ(sockets.accepted.size(), 1u);
  EXPECT_EQ(server.state.TotalConnections, 1);
}

// The peer's address in any form a ban may be written in names one host.
TEST_F(ControlCommands, ABanMatchesItsAddressInEveryForm) {
  server.settings.Banned = {"203.0.113.9", "2001:db8::7"};
  struct Case {
    const char* address;
    bool banned;
  };
  // The mapped form ::FFFF:cb00:7109 is the banned IPv4 address in hexadecimal: cb is 203, 00 is
  // 0, 71 is 113 and 09 is 9. The addresses ending in 90 and 70 begin with a banned text, so
  // comparing beginnings would wrongly match them. A part with a leading zero does not match, nor
  // does an empty address.
  const Case cases[] = {
      {"203.0.113.9", true},         {"::ffff:203.0.113.9", true}, {"::FFFF:cb00:7109", true},
      {"2001:db8::7", true},         {"2001:DB8:0:0:0:0:0:7", true}, {"203.0.113.90", false},
      {"203.0.113.09", false},       {"2001:db8::70", false},      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsBanned(server.settings, c.address), c.banned);
  }
}

TEST_F(ControlCommands, BehindATrustedProxyTheForwardedAddressCounts) {
  std::string proxies;
  // Connections come from 10.0.0.N for slot N, so naming all 99 makes the peer a trusted proxy
  // whichever slot Connect hands out. The list ends in a comma, which the reading of the setting
  // has to put up with.
  for (int slot = 1; slot <= 99; ++slot) proxies += "10.0.0." + std::to_string(slot) + ",";
  server.settings.Banned = {"203.0.113.9"};
  const std::string banned = "GET /Gabbleton/ HTTP/1.0\r\nX-Forwarded-For: 198.51.100.1, 203.0.113.9\r\n\r\n";
  struct Case {
    std::string trusted;
    std::string request;
    bool answered;
  };
  // When a trusted proxy sends several addresses, the last one decides. The banned address in last
  // place is turned away, while in first place it is ignored, because anything earlier may have
  // been supplied by the visitor. Without the header the request is answered as usual.
  const Case cases[] = {
      {proxies, banned, false},
      {"", banned, true},  // an untrusted peer's header is not believed
      {proxies, "GET /Gabbleton/ HTTP/1.0\r\nX-Forwarded-For: 203.0.113.9, 198.51.100.1\r\n\r\n", true},
      {proxies, "GET /Gabbleton/ HTTP/1.0\r\n\r\n", true},
      {proxies, "GET /Gabbleton/ HTTP/1.0\r\nX-Forwarded-For: ::ffff:203.0.113.9\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    server.settings.TrustedProxy = c.trusted;
    const int slot = Connect();
    DataArrival(server, slot, c.request);
    ASSERT_FALSE(Sent(slot).empty());
    // The banned visitor is told so, and nothing else.
    EXPECT_EQ(Sent(slot) == BannedAnswer(server), !c.answered);
    // The slot is closed by hand and the sent data forgotten, so the next case starts afresh and
    // Sent cannot return an earlier answer.
    sockets.states[slot] = StateClosed;
    sockets.sent.clear();
  }
}

// A banned visitor behind the proxy is told so a few times a second at
// most; past that its connection is closed unanswered, as before the ban
// was answered at all. Other visitors keep their own count.
TEST_F(ControlCommands, AForwardedBannedVisitorIsToldAtABoundedRate) {
  server.settings.TrustedProxy = "10.0.0.1";
  server.settings.Banned = {"203.0.113.9", "203.0.113.10"};
  const auto from = [](const std::string& visitor) {
    return "GET /Ad/ HTTP/1.0\r\nX-Forwarded-For: " + visitor + "\r\n\r\n";
  };
  sockets.requestAddress = "10.0.0.1";
  std::vector<bool> told;
  // The clock is not moved inside the loop, so all seven requests fall in the same moment. The
  // first five are told and the last two are not.
  for (int i = 0; i < 7; ++i) {
    const int slot = Connect();
    DataArrival(server, slot, from("203.0.113.9"));
    told.push_back(!Sent(slot).empty());
    if (told.back()) {
      EXPECT_EQ(Sent(slot), BannedAnswer(server));
      // A told visitor's connection closes once its answer has gone out, so the completed send is
      // reported first. An untold one must already be closed without it; the check below covers
      // both.
      SendComplete(server, slot);
    }
    EXPECT_EQ(sockets.states[slot], StateClosed);
    sockets.sent.clear();
  }
  EXPECT_EQ(told, (std::vector<bool>{true, true, true, true, true, false, false}));
  // This visitor comes through the same proxy at the same moment and is still told. The count
  // therefore belongs to the forwarded address; keeping it by peer address would let one visitor
  // use up everyone's share.
  const int slot = Connect();
  DataArrival(server, slot, from("203.0.113.10"));
  EXPECT_EQ(Sent(slot), BannedAnswer(server));
}

TEST_F(ControlCommands, TheForbiddenPageKeepsTheUsualHeaderLines) {
  const std::string answer = BannedAnswer(server);
  const std::string usual = server.state.HttpHeaderPrefix;
  // A whole document: a browser shown it gets a title, a language and a viewport.
  const std::string body =
      "<!DOCTYPE html>\r\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"color-scheme\" content=\"light dark\">"
      "<style>html{background:Canvas;color:CanvasText}</style>"
      "<title>Not admitted</title></head>\r\n"
      "<body><main><h1>Not admitted</h1>\r\n"
      "<p>Your address is not admitted to this server.</p></main></body></html>\r\n";
  // The first line of the usual header is cut off just past its CR LF and the 403 status line
  // takes its place; the other lines must be the same. The length is computed from the body, so a
  // change to the page text needs no new number here.
  EXPECT_EQ(answer, "HTTP/1.0 403 Forbidden\r\n" + usual.substr(usual.find("\r\n") + 2) +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(ControlCommands, ForumListCommandsKeepTheWindowsRulesAndTexts) {
  // The words after "add" are joined by one blank, so a forum name with blanks needs no quoting.
  const ControlAnswer added = Run({"forum", "add", "Go", "Club"});
  ASSERT_TRUE(added.ok) << added.error;
  EXPECT_EQ(server.settings.ForumsList.back(), "Go Club");
  EXPECT_EQ(added.lines.at(0),
            "forum 1 added; 'gabbleton ctl reload-templates' (or a restart) reads its template "
            "files");
  // The front end is told once about the changed list. Without this call a window showing the
  // settings would go on showing the old list.
  EXPECT_EQ(frontEnd.settingsChanged, 1);

  const ControlAnswer main = Run({"forum", "delete", "0"});
  EXPECT_FALSE(main.ok);
  EXPECT_EQ(main.error, "Sorry!  You cannot delete the Main Forum");
  EXPECT_TRUE(Run({"forum", "delete", "1"}).ok);
  EXPECT_EQ(server.settings.ForumsList, std::vector<std::string>{"Main Forum"});

  // The list is filled directly, up to its limit, so that the next command meets a full list
  // without a hundred earlier ones.
  server.settings.ForumsList.resize(MaxListedForums, "x");
  const ControlAnswer full = Run({"forum", "add", "More"});
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.error, "The forum list is full: it holds at most 101 forums. Delete a forum before adding another.");
  EXPECT_EQ(server.settings.ForumsList.size(), static_cast<std::size_t>(MaxListedForums));
  // The list is still full here, yet an empty name gives NothingAdded.
  EXPECT_EQ(AddNewForum(server.settings, ""), ForumListChange::NothingAdded);
}

TEST_F(ControlCommands, ShutdownRestartAndPostReachTheCoreAndTheFrontEnd) {
  // The switch travels from the command through SetShutdown of the fake front end to the panel, so
  // both the command and its hand-over are covered.
  EXPECT_TRUE(Run({"shutdown", "on"}).ok);
  EXPECT_TRUE(panel.ShutdownTicked());
  EXPECT_TRUE(Run({"shutdown", "off"}).ok);
  EXPECT_FALSE(panel.ShutdownTicked());

  EXPECT_TRUE(Run({"post", "0", "hello", "--as", "Mod"}).ok);
  EXPECT_EQ(server.state.ForumMessages[0].back().Display, "Mod");
  EXPECT_EQ(server.state.ForumMessages[0].back().Text, "hello");
  EXPECT_EQ(frontEnd.storesChanged, 1);
  // Messages are listed newest first. The HTML form gives the line as displayed, while the plain
  // form below adds the time and puts a colon after the author. One NowText value serves both
  // plain lines because the clock has not moved since the start.
  EXPECT_EQ(Run({"messages", "0", "--html"}).lines,
            (std::vector<std::string>{"[2] Mod - hello", "[1] Administrator - Welcome !"}));
  EXPECT_EQ(Run({"messages", "0"}).lines,
            (std::vector<std::string>{"[2] " + NowText(clock.now) + " Mod: hello",
                                      "[1] " + NowText(clock.now) + " Administrator: Welcome !"}));

  // The clock is moved so that the new ServerStart can be told from the first one.
  clock.now += 100;
  EXPECT_TRUE(Run({"restart"}).ok);
  // A restart empties the store down to a fresh welcome line.
  EXPECT_EQ(server.state.ForumMessages[0].size(), 1u);
  EXPECT_EQ(server.state.ServerStart, clock.now);
  // The count of one comes from the restart: the shutdown switch and the post before it do not
  // report changed settings.
  EXPECT_EQ(frontEnd.settingsChanged, 1);
}

// A command written wrong (gabbleton ctl exits 2) is told from one refused
// (exit 1); neither changes anything.
TEST_F(ControlCommands, ArgumentsAreCheckedBeforeAnythingChanges) {
  // With message 2 in the store, a number wrongly cut down to 2 would find a real message, and its
  // removal could show in the snapshot.
  AdministratorPost(server, 0, "Administrator", "two");  // message 2
  const std::string before = Snapshot();
  struct Case {
    std::vector<std::string> words;
    bool usage;
  };
  // The flag tells the two kinds of failure apart. A missing word or option value, one word too
  // many or an unknown command is wrong usage; a well-formed command with a value that cannot be
  // accepted is a refusal. 1000000000 is one above the highest message number.
  const Case refused[] = {
      {{"post", "1", "no such forum"}, false},
      {{"post", "0"}, true},
      {{"post", "0", "x", "--as"}, true},
      {{"kick", "0", "x"}, false},
      {{"kick", "0", "500"}, false},
      {{"delete-message", "0", "-1"}, false},
      {{"delete-message", "0", "0"}, false},
      {{"delete-message", "0", "4294967298"}, false},  // 2 once cut to 32 bits
      {{"delete-message", "0", "1000000000"}, false},
      {{"messages", "0", "--tail"}, true},
      {{"messages", "0", "--follow", "--html", "x"}, true},
      {{"ban", "a b"}, false},
      {{"forum"}, true},
      {{"nothing"}, true},
      {{"status", "now"}, true},
      {{"shutdown", "1"}, true},
      {{"forum", "delete", "01x"}, false},
      {{"history", "0", "--since"}, false},  // no history kept: refused before its arguments
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.words.back());
    const ControlAnswer answer = Run(c.words);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.usage, c.usage);
    EXPECT_FALSE(answer.error.empty());
    // The error must fit the one-line answer of the protocol, so it may not contain a newline.
    EXPECT_EQ(answer.error.find('\n'), std::string::npos);
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(server.settings.Banned.empty());
  // The form word is checked too: a form other than text or json is wrong usage even when the
  // command after it is valid.
  const ControlAnswer noForm = RunControlCommand(server, frontEnd, {"xml", "status"});
  EXPECT_FALSE(noForm.ok);
  EXPECT_TRUE(noForm.usage);
}

TEST_F(ControlCommands, StatusGivesTheWindowsLabelsUnitsAndNumbers) {
  // Asked before the statistics have been worked out: the text says so in words, and the JSON
  // gives null instead of a misleading zero.
  const ControlAnswer early = Run({"status"});
  ASSERT_TRUE(early.ok);
  const auto has = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has(early.lines, "Connections per Hour: not yet counted"));
  const ControlAnswer earlyJson = RunControlCommand(server, frontEnd, {"json", "status"});
  ASSERT_EQ(earlyJson.lines.size(), 1u);
  EXPECT_NE(earlyJson.lines[0].find(R"("statistics":{"totalConnections":null,"connectionsPerHour":null,)"),
            std::string::npos)
      << earlyJson.lines[0];

  // Over the 3600 seconds added below, 1200 connections make 1200.00 per hour, and 120 divided by
  // 1200 gives 0.10 s. The 3145728 bytes are 3.00 MB; times 8, divided by 3600 and by 1024, they
  // give 6.83 Kb/s.
  server.state.TotalConnections = 1200;
  server.state.TotalResponseTime = 120;
  server.state.TotalBytesSent = 3 * 1024 * 1024;
  UpdateStatistics(server);  // the first only marks itself done
  clock.now += 3600;
  UpdateStatistics(server);
  const ControlAnswer text = Run({"status"});
  for (const char* line : {"Total Server Connections: 1,200", "Connections per Hour: 1200.00",
                           "Average Response Time: 0.10 s", "Total Visitors: 0",
                           "Average Visitor Stay: not yet counted", "Data Transmitted: 3.00 MB",
                           "Bandwidth consumed: 6.83 Kb/s", "Instant Average Bytes Transmitted: 0 bytes",
                           "Instant Average Bandwidth Consumed: 0.00 Kb/s"}) {
    EXPECT_TRUE(has(text.lines, line)) << line;
  }
  EXPECT_EQ(text.lines.at(2).substr(0, 15), "running since: ");
  EXPECT_TRUE(text.lines.at(2).find(" +0000 (uptime 3600 s)") != std::string::npos) << text.lines.at(2);
  const std::string json = RunControlCommand(server, frontEnd, {"json", "status"}).lines.at(0);
  // The same figures as JSON numbers: the comma of 1,200 and the closing zeros are gone, and a
  // figure not yet counted is null.
  for (const char* member :
       {R"("totalConnections":1200,"connectionsPerHour":1200,"averageResponseSeconds":0.1,)",
        R"("averageVisitorStaySeconds":null,)", R"("megabytesTransmitted":3,"bandwidthKbps":6.83,)",
        R"("runningSince":"2024-09-03T09:05:07+00:00")"}) {
    EXPECT_NE(json.find(member), std::string::npos) << member << "\n" << json;
  }
}

TEST_F(ControlCommands, AMessageNumberBeyondTheStoresRangeDeletesNothing) {
  AdministratorPost(server, 0, "Administrator", "two");  // message 2
  const ControlAnswer answer = Run({"delete-message", "0", "4294967298"});
  EXPECT_FALSE(answer.ok);
  // The error repeats the number as typed, not a converted value, so the operator sees what was
  // refused.
  EXPECT_EQ(answer.error, "not a message number: '4294967298' (numbers run from 1 to 999999999)");
  EXPECT_FALSE(server.state.ForumMessages[0].back().Removed);
  // The same command with a valid number does remove the message, which shows that the refusal
  // above was due to the number alone.
  EXPECT_TRUE(Run({"delete-message", "0", "2"}).ok);
  EXPECT_TRUE(server.state.ForumMessages[0].back().Removed);
}

TEST_F(ControlCommands, ForumsNameTheTemplateFilesInUse) {
  ScopedWorkingDirectory directory;
  server.settings.ForumsList = {"Main Forum", "Chess", "Go"};
  // The names mix upper and lower case, so files must be found whatever their case. Each temporary
  // stream closes at the end of its statement, so the files exist before the command runs.
  std::ofstream("head.HTM") << "shared";
  std::ofstream("HEAD1.htm") << "own";
  std::ofstream("foot1.htm") << "own";
  // A file carrying the forum's number comes before the shared one, so forum 1 uses its own header
  // while 0 and 2 fall back to head.HTM. No shared footer exists, so only forum 1 has one.
  EXPECT_EQ(Run({"forums"}).lines,
            (std::vector<std::string>{"0: Main Forum - 0 users - head.HTM, no footer file",
                                      "1: Chess - 0 users - HEAD1.htm, foot1.htm",
                                      "2: Go - 0 users - head.HTM, no footer file"}));
  // Removing the shared header changes the very next answer, so the directory has to be looked at
  // for each command.
  std::filesystem::remove("head.HTM");
  EXPECT_EQ(Run({"forums"}).lines.at(2), "2: Go - 0 users - no template files");
  const std::string json = RunControlCommand(server, frontEnd, {"json", "forums"}).lines.at(0);
  EXPECT_NE(json.find(R"({"id":1,"name":"Chess","users":0,"header":"HEAD1.htm","footer":"foot1.htm"})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"id":2,"name":"Go","users":0,"header":null,"footer":null})"),
            std::string::npos)
      << json;
}

TEST_F(ControlCommands, FollowingShowsOnlyNewMessagesAndStartsOverAfterARestart) {
  const ControlAnswer answer = Run({"messages", "0", "--follow"});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.followForum, 0);
  // A copy is needed because MessagesAfter moves this number forward to the last message it gave.
  // Each call below relies on where the one before it stopped.
  std::int32_t after = answer.followFrom;
  EXPECT_TRUE(MessagesAfter(server, 0, after, MessageForm::Plain).empty());
  AdministratorPost(server, 0, "A", "one");
  AdministratorPost(server, 0, "A", "two");
  EXPECT_EQ(MessagesAfter(server, 0, after, MessageForm::Html),
            (std::vector<std::string>{"[2] A - one", "[3] A - two"}));
  EXPECT_EQ(after, 3);
  // After the restart the numbering begins at 1 again, below the 3 already reached. Waiting for
  // numbers above 3 would hide the new messages, so following has to start over and show the
  // welcome line.
  InitializeServer(server);
  EXPECT_EQ(MessagesAfter(server, 0, after, MessageForm::Json),
            (std::vector<std::string>{R"({"number":1,"posted":"2024-09-03T09:05:07+00:00",)"
                                      R"("author":"Administrator","kind":"said","text":"Welcome !"})"}));
  // The position has dropped back to 1 with the welcome line, so only message 2 is given and the
  // welcome is not repeated.
  AdministratorPost(server, 0, "A", "three");
  EXPECT_EQ(MessagesAfter(server, 0, after, MessageForm::Plain),
            (std::vector<std::string>{"[2] 2024-09-03 09:05:07 +0000 A: three"}));
}

}  // namespace
}  // namespace gabbleton::testing
