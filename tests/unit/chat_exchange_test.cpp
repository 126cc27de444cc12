// The chat exchange: what it stores, what it sends, and when it
// sends nothing or fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "forum/chat_exchange.h"
#include "forum/message_store.h"
#include "pages/forum_page.h"
#include "pages/login_pages.h"
#include "scoped_directory.h"
#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

std::string ReadFile(const char* name) {
  std::ifstream file(name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// URL-encoding as a browser does it for a form body.
std::string Encode(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '*') {
      encoded += c;
    } else if (c == ' ') {
      encoded += '+';
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      encoded += hex;
    }
  }
  return encoded;
}

// The nine fields as a forum page sends them (the selection page's values
// by default), in the order the forum page's form holds them.
struct ChatForm {
  std::string Forum_ID = "0";
  std::string UserName = "Ann";
  std::string LastRead = "0";
  std::string Message;
  std::string User_ID = "-1";
  std::string IconURL;
  std::string Private;
  std::string Time = "NEWUSER";
  std::string SexAge = "F/30";
  std::string leaveOut;  // a field name to leave out of the body

  std::string Body() const {
    const std::vector<std::pair<std::string_view, const std::string*>> fields = {
        {"Forum_ID", &Forum_ID}, {"User_ID", &User_ID},   {"Private", &Private},
        {"Time", &Time},         {"LastRead", &LastRead}, {"UserName", &UserName},
        {"IconURL", &IconURL},   {"SexAge", &SexAge},     {"Message", &Message}};
    std::string body;
    for (const auto& [name, value] : fields) {
      if (name == leaveOut) continue;
      if (!body.empty()) body += '&';
      body.append(name).append("=").append(Encode(*value));
    }
    return body;
  }
};

constexpr std::string_view DefaultAgent = "User-Agent: TestBrowser/1.0 (X11)\r\n";

std::string ChatRequest(const ChatForm& form, std::string_view agentLine = DefaultAgent) {
  const std::string body = form.Body();
  return "POST /Forum.X HTTP/1.0\r\nHost: chat.example:8001\r\n" + std::string(agentLine) +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Hidden(std::string_view name, std::string_view value) {
  return "NAME=\"" + std::string(name) + "\" VALUE=\"" + std::string(value) + "\"";
}

std::string Row(std::string_view display, std::string_view text) {
  return "<TR><TD WIDTH=175>" + std::string(display) + "</TD><TD>" + std::string(text) +
         "</TD></TR>";
}

class Chat : public ServerFixture {
 protected:
  Chat() { slot = Connect(); }

  void Exchange(const ChatForm& form, std::string_view agentLine = DefaultAgent) {
    ChatExchange(server, static_cast<std::int16_t>(slot), ChatRequest(form, agentLine));
  }

  // A notice body as it goes out: framed like every page.
  std::string Framed(std::string_view body) {
    return FramedResponse(server.state.HttpHeaderPrefix, body);
  }

  // A fresh connection for the next exchange; gives what the last one sent.
  std::string Answer() {
    std::string sent = Sent(slot);
    sockets.sent.erase(slot);
    return sent;
  }

  const ForumMessageList& Messages(int forum = 0) { return server.state.ForumMessages[forum]; }
  ForumRegistry& Registry(int forum = 0) { return server.state.ForumParticipants[forum]; }

  // The form of the next press of a page built now by the exchange that gave `userId`.
  ChatForm PageForm(std::string userId, std::string lastRead, std::string name = "Ann") {
    ChatForm form;
    form.UserName = std::move(name);
    form.User_ID = std::move(userId);
    form.LastRead = std::move(lastRead);
    form.Time = NowText(clock.now);
    return form;
  }


  int slot = 0;
};

constexpr std::string_view AnnDisplay = "<STRONG>Ann (F/30)</STRONG><br><Font Size=-2>(10.0.0.";

TEST_F(Chat, ANewcomerIsRegisteredAndSeesEveryMessage) {
  Exchange(ChatForm{});
  const ForumRegistry& registry = Registry();
  EXPECT_EQ(registry.Count, 1);
  EXPECT_EQ(registry.Slots[1].NameText, "Ann [" + sockets.RemoteAddress(slot) + "]");
  EXPECT_EQ(registry.Slots[1].SexAge, "F/30");
  // The User-Agent is captured from the first exchange that carries a slot.
  EXPECT_EQ(registry.Slots[1].UserAgent, "");

  ASSERT_EQ(Messages().size(), 2u);
  const StoredMessage& entered = Messages().back();
  EXPECT_EQ(entered.Number, 2);
  EXPECT_EQ(entered.Text, "...has entered the Forum");
  const std::string display = std::string(AnnDisplay) + std::to_string(slot) + ")</font>";
  EXPECT_EQ(entered.Display, display);

  const std::string page = Answer();
  EXPECT_TRUE(page.starts_with(server.state.HttpHeaderPrefix + "Content-Length:"));
  EXPECT_NE(page.find(Row(display, "...has entered the Forum") +
                      Row("Administrator", "Welcome !") + "</TABLE>" + registry.Table),
            std::string::npos);
  EXPECT_NE(page.find(Hidden("User_ID", "1")), std::string::npos);
  EXPECT_NE(page.find(Hidden("LastRead", "2")), std::string::npos);
  EXPECT_NE(page.find(Hidden("Forum_ID", "0")), std::string::npos);
  EXPECT_NE(page.find(Hidden("Time", NowText(clock.now))), std::string::npos);
  EXPECT_NE(page.find(Hidden("SexAge", "F/30")), std::string::npos);
  EXPECT_EQ(page, BuildForumPage(server, 0, 2, "Ann", 1,
                                 BuildMessageRows(server, 0, 0).Rows));
  EXPECT_EQ(sockets.State(slot), StateConnected);  // closed by the send-complete event
}

TEST_F(Chat, AKnownParticipantPostsAndSeesOnlyNewerMessages) {
  Exchange(ChatForm{});
  Answer();
  clock.now += 30;
  ChatForm form = PageForm("1", "2");
  clock.now += 10;
  form.Message = "Hello <all> & \"you\"";
  Exchange(form);
  ASSERT_EQ(Messages().size(), 3u);
  EXPECT_EQ(Messages().back().Number, 3);
  EXPECT_EQ(Messages().back().Text, "Hello <all> & \"you\"");
  EXPECT_EQ(Registry().Slots[1].LastActivity, clock.now);
  const std::string page = Answer();
  EXPECT_NE(page.find(Row(Messages().back().Display,
                          "Hello &lt;all&gt; &amp; &quot;you&quot;") +
                      "</TABLE>"),
            std::string::npos);
  EXPECT_EQ(page.find("Welcome !"), std::string::npos);
  EXPECT_NE(page.find(Hidden("LastRead", "3")), std::string::npos);
  EXPECT_NE(page.find(Hidden("User_ID", "1")), std::string::npos);
}

TEST_F(Chat, AnEnteringBrowserStoresTheEnteringMessageWhateverItTyped) {
  ChatForm form;
  form.Message = "typed";
  Exchange(form);
  EXPECT_EQ(Messages().back().Text, "...has entered the Forum");
  // A known participant with LastRead 0 enters again too.
  ChatForm again = PageForm("1", "0");
  again.Message = "typed";
  Exchange(again);
  ASSERT_EQ(Messages().size(), 3u);
  EXPECT_EQ(Messages().back().Text, "...has entered the Forum");
}

TEST_F(Chat, ListenWithAnEmptyMessageStoresNothing) {
  Exchange(ChatForm{});
  Answer();
  Exchange(PageForm("1", "2"));
  EXPECT_EQ(Messages().size(), 2u);
  EXPECT_NE(Answer().find("<I>No New Messages</I>"), std::string::npos);
  // Another visitor's message is listed at the next press.
  AdministratorPost(server, 0, "Administrator", "news");
  Exchange(PageForm("1", "2"));
  const std::string page = Answer();
  EXPECT_NE(page.find(Row("Administrator", "news") + "</TABLE>"), std::string::npos);
  EXPECT_NE(page.find(Hidden("LastRead", "3")), std::string::npos);
}

TEST_F(Chat, APageUsedExactlyAtTheIdleLimitPassesAndOneSecondLaterTimesOut) {
  Exchange(ChatForm{});
  Answer();
  ChatForm form = PageForm("1", "2");
  form.Message = "late";
  clock.now += 120;
  Exchange(form);
  EXPECT_EQ(Messages().back().Text, "late");
  EXPECT_TRUE(Answer().starts_with(server.state.HttpHeaderPrefix));

  form = PageForm("1", "3");
  form.Message = "too late";
  clock.now += 121;
  const std::string before = Snapshot();
  Exchange(form);
  EXPECT_EQ(Snapshot(), before);  // not refreshed, not stored
  const std::string page = Answer();
  EXPECT_EQ(page, Framed(TimedOutPage(server)));
  EXPECT_EQ(page, server.state.HttpHeaderPrefix + "Content-Length: 185\r\n\r\n"
                  "<HR><FONT SIZE=+2>You have timed out...(Idle for more than 120 seconds.)<BR>"
                  "Please use the <A HREF=\"http://192.168.1.5:8001/Gabbleton/\">Forum Selection "
                  "form to login again.</A></FONT>\r\n");
}

TEST_F(Chat, WithIdleLimitZeroTheTimedOutPageShowsNoLimit) {
  server.settings.IdleLimit = 0;
  ChatForm form = PageForm("-1", "0");
  clock.now += 1;
  Exchange(form);
  EXPECT_NE(Answer().find("(Idle for more than  seconds.)<BR>Please use the <A HREF="),
            std::string::npos);
  EXPECT_EQ(Registry().Count, 0);
}

TEST_F(Chat, WithANegativeIdleLimitEveryPageTimesOut) {
  server.settings.IdleLimit = -1;
  Exchange(PageForm("-1", "0"));  // a Time of this very second
  EXPECT_EQ(Answer(), Framed(TimedOutPage(server)));
  // The selection page's NEWUSER skips the test: the newcomer is registered,
  // expired by its own table build, and still gets its page.
  Exchange(ChatForm{});
  const std::string page = Answer();
  EXPECT_NE(page.find(Hidden("User_ID", "1")), std::string::npos);
  EXPECT_EQ(Registry().Count, 0);
}

TEST_F(Chat, AnEmptyNameGetsTheUserNamePageUnlessThePageTimedOut) {
  ChatForm form;
  form.UserName = "";
  Exchange(form);
  EXPECT_EQ(Answer(), Framed(UserNamePage(server)));
  EXPECT_EQ(UserNamePage(server),
            "<HR><FONT SIZE=+2>You MUST have User Name....<BR>Please use the <A "
            "HREF=\"http://192.168.1.5:8001/Gabbleton/\">Forum Selection form to login "
            "again.</A></FONT>\r\n");

  form = PageForm("1", "1", "");
  clock.now += 121;
  Exchange(form);
  EXPECT_EQ(Answer(), Framed(TimedOutPage(server)));
  EXPECT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Registry().Count, 0);
}

TEST_F(Chat, TheFullLogHasALineForEveryRequestOfAKnownParticipant) {
  ScopedWorkingDirectory directory;
  server.settings.LogSetting = 0;
  Exchange(ChatForm{});  // a newcomer: no line
  Answer();
  EXPECT_FALSE(std::filesystem::exists("GabbletonFull.LOG"));
  ChatForm form = PageForm("1", "2");
  clock.now += 200;  // gets the timed-out page, and is logged all the same
  Exchange(form);
  EXPECT_EQ(Answer(), Framed(TimedOutPage(server)));
  const std::string stamp = DateText(clock.now, "ddd dd mmm yyyy hh:nn:ss");
  const std::string address = sockets.RemoteAddress(slot);
  EXPECT_EQ(ReadFile("GabbletonFull.LOG"), "\"" + stamp + "\",\"host" + std::to_string(slot) +
                                               ".example\",\"" + address + "\",\" 0\",\"Ann\"\r\n");
  // With LogSetting 1 or 2 nothing is written.
  std::filesystem::remove("GabbletonFull.LOG");
  for (int setting : {1, 2}) {
    server.settings.LogSetting = setting;
    Exchange(PageForm("1", "2"));
  }
  EXPECT_FALSE(std::filesystem::exists("GabbletonFull.LOG"));
}

TEST_F(Chat, TheUserAgentIsCapturedOnceFromTheFirstExchangeWithASlot) {
  Exchange(ChatForm{}, "User-Agent: First/1.0\r\n");
  EXPECT_EQ(Registry().Slots[1].UserAgent, "");
  // Without a User-Agent line the field stays empty and the next exchange looks again.
  Exchange(PageForm("1", "2"), "");
  EXPECT_EQ(Registry().Slots[1].UserAgent, "");
  Exchange(PageForm("1", "2"), "User-Agent: Second/2.0 (X11; Linux)\r\n");
  EXPECT_EQ(Registry().Slots[1].UserAgent, "Second/2.0 (X11; Linux)");
  Exchange(PageForm("1", "2"), "User-Agent: Third/3.0\r\n");
  EXPECT_EQ(Registry().Slots[1].UserAgent, "Second/2.0 (X11; Linux)");
}

TEST_F(Chat, TheUserAgentValueStartsAfterTheCharacterBehindTheColon) {
  Exchange(ChatForm{});
  Exchange(PageForm("1", "2"), "User-Agent:Tight/1.0\r\n");
  EXPECT_EQ(Registry().Slots[1].UserAgent, "ight/1.0");
  // A blank and nothing more: an empty value, no failure; the next exchange looks again.
  Registry().Slots[1].UserAgent.clear();
  Exchange(PageForm("1", "2"), "User-Agent: \r\n");
  EXPECT_EQ(Registry().Slots[1].UserAgent, "");
  // Letter case counts.
  Exchange(PageForm("1", "2"), "user-agent: lower\r\n");
  EXPECT_EQ(Registry().Slots[1].UserAgent, "");
}

TEST_F(Chat, AForumIdThatIsNotListedWorksLikeAnyOther) {
  ChatForm form;
  form.Forum_ID = "77";
  Exchange(form);
  EXPECT_EQ(Registry(77).Count, 1);
  EXPECT_EQ(Messages(77).size(), 2u);
  const std::string page = Answer();
  EXPECT_NE(page.find(Hidden("Forum_ID", "77")), std::string::npos);
  Exchange(PageForm("1", "2"));  // forum 0: a different forum's slot 1 is free
  EXPECT_EQ(Registry(0).Count, 0);
}

TEST_F(Chat, VisitorTextIsCutAtItsBoundsWhereItEnters) {
  ChatForm form;
  form.UserName = std::string(150, 'n');
  form.SexAge = std::string(30, 's');
  Exchange(form);
  Answer();
  const std::string name(100, 'n');
  EXPECT_EQ(Registry().Slots[1].NameText, name + " [" + sockets.RemoteAddress(slot) + "]");
  EXPECT_EQ(Registry().Slots[1].SexAge, std::string(20, 's'));

  form = PageForm("1", "2", std::string(150, 'n'));
  form.Message = std::string(998, 'm') + "\xC3\xA9\xC3\xA9";  // the cut falls inside the second
  form.IconURL = std::string(297, 'u') + "&#233;";
  Exchange(form);
  const StoredMessage& stored = Messages().back();
  EXPECT_EQ(stored.Text, std::string(998, 'm') + "\xC3\xA9");
  EXPECT_EQ(stored.URL, std::string(297, 'u'));
  EXPECT_NE(Answer().find("NAME=\"UserName\" SIZE=20 VALUE=\"" + name + "\""), std::string::npos);
}

TEST_F(Chat, TheForumIdIsReadWithLeadingNumber) {
  // The number at the start, 0 when there is none.
  ChatForm form;
  form.Forum_ID = "3rd";
  Exchange(form);
  EXPECT_EQ(Registry(3).Count, 1);
  form.Forum_ID = "abc";
  Exchange(form);
  EXPECT_EQ(Registry(0).Count, 1);
}

TEST_F(Chat, AMissingFieldDropsTheRequest) {
  for (std::string_view name : {"Forum_ID", "UserName", "LastRead", "Message", "User_ID",
                                "IconURL", "Private", "Time", "SexAge"}) {
    ChatForm form;
    form.leaveOut = std::string(name);
    const std::string before = Snapshot();
    EXPECT_NO_THROW(Exchange(form)) << name;
    EXPECT_EQ(Snapshot(), before) << name;
    EXPECT_EQ(Sent(slot), "") << name;
    EXPECT_EQ(sockets.State(slot), StateConnected) << name;
    EXPECT_EQ(sockets.closes[slot], 0) << name;
  }
}

struct Malformed {
  std::string what;
  std::string Forum_ID = "0";
  std::string User_ID = "1";
  std::string Time = "now";  // "now": the NowText of the exchange's moment
  std::string agentLine = std::string(DefaultAgent);
  std::string LastRead = "2";
};

class MalformedChat : public Chat, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedChat, FailsWithoutAnswerAndStoresNothing) {
  const Malformed& m = GetParam();
  Exchange(ChatForm{});  // Ann in slot 1 of forum 0
  Answer();
  clock.now += 5;
  ChatForm form = PageForm(m.User_ID, m.LastRead);
  form.Forum_ID = m.Forum_ID;
  form.Message = "should not be stored";
  if (m.Time != "now") form.Time = m.Time;
  const std::string before = Snapshot();
  EXPECT_THROW(Exchange(form, m.agentLine), Failure) << m.what;
  EXPECT_EQ(Snapshot(), before) << m.what;
  EXPECT_EQ(Sent(slot), "") << m.what;
}

INSTANTIATE_TEST_SUITE_P(
    Values, MalformedChat,
    ::testing::Values(Malformed{.what = "UserIdNotANumber", .User_ID = "abc"},
                      Malformed{.what = "UserIdEmpty", .User_ID = ""},
                      Malformed{.what = "UserIdTrailingGarbage", .User_ID = "1x"},
                      Malformed{.what = "UserIdNotWhole", .User_ID = "1.5"},
                      Malformed{.what = "UserIdAboveTheSlots", .User_ID = "101"},
                      Malformed{.what = "UserIdBelowTheSlots", .User_ID = "-2"},
                      Malformed{.what = "UserIdBeyond16Bits", .User_ID = "99999"},
                      Malformed{.what = "ForumIdAboveTheStore", .Forum_ID = "101"},
                      Malformed{.what = "ForumIdNegative", .Forum_ID = "-1"},
                      Malformed{.what = "ForumIdBeyond16Bits", .Forum_ID = "40000"},
                      Malformed{.what = "NewcomerForumIdAboveTheStore", .Forum_ID = "101",
                                .User_ID = "-1"},
                      Malformed{.what = "TimeGarbage", .Time = "garbage"},
                      Malformed{.what = "TimeEmpty", .Time = ""},
                      Malformed{.what = "TimeLowerCaseNewUser", .Time = "newuser"},
                      Malformed{.what = "UserAgentNothingAfterColon",
                                .agentLine = "User-Agent:\r\n"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return info.param.what; });

TEST_F(Chat, AUserAgentTextWithNoLineEndFails) {
  // The search covers the whole request text: an unencoded "User-Agent:" in
  // the body, with no CrLf behind it, gives a negative length.
  Exchange(ChatForm{});
  Answer();
  const std::string body = PageForm("1", "2").Body() + "&X=User-Agent:none";
  const std::string request = "POST /Forum.X HTTP/1.0\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string before = Snapshot();
  EXPECT_THROW(ChatExchange(server, static_cast<std::int16_t>(slot), request), Failure);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Sent(slot), "");
}

TEST_F(Chat, WhatWasStoredBeforeAFailureStays) {
  Exchange(ChatForm{});
  Answer();
  clock.now += 5;
  // A LastRead beyond 32 bits fails only when the rows are built (step 10),
  // after the refresh and the store.
  ChatForm form = PageForm("1", "1e12");
  form.Message = "kept";
  EXPECT_THROW(Exchange(form), Failure);
  EXPECT_EQ(Messages().back().Text, "kept");
  EXPECT_EQ(Registry().Slots[1].LastActivity, clock.now);
  EXPECT_EQ(Sent(slot), "");
}

TEST_F(Chat, ANewcomerInAFullForumIsToldSo) {
  for (int i = 1; i <= 100; ++i) Registry().Slots[i].NameText = "P" + std::to_string(i);
  Registry().Count = 100;
  for (Participant& p : Registry().Slots) p.LastActivity = clock.now;

  for (const int showHostName : {1, 0}) {
    server.settings.ShowHostName = showHostName;
    Exchange(ChatForm{});
    const std::string answer = Answer();
    EXPECT_EQ(Messages().size(), 1u);  // no entering message of someone not there
    EXPECT_NE(answer.find("This forum is full."), std::string::npos) << answer;
    EXPECT_NE(answer.find("/Gabbleton/\">Forum Selection form"), std::string::npos);
    EXPECT_EQ(Registry().Count, 100);
  }
}

TEST_F(Chat, VisitorTextNeverBecomesMarkup) {
  ChatForm form;
  form.UserName = "<script>\"Eve\"";
  form.SexAge = "<b>F</b>/30";
  form.Private = "ADMIN";  // earns a visitor no operator display
  Exchange(form);
  std::string page = Answer();
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<b>F</b>"), std::string::npos);
  EXPECT_NE(page.find("<STRONG>&lt;script&gt;&quot;Eve&quot; (&lt;b&gt;F&lt;/b&gt;/30)</STRONG>"),
            std::string::npos);
  EXPECT_FALSE(Messages().back().FromOperator);

  ChatForm next = PageForm("1", "2", "<script>\"Eve\"");
  next.Message = "<img src=x onerror=alert(1)>";
  Exchange(next);
  page = Answer();
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_EQ(Messages().back().Text, "<img src=x onerror=alert(1)>");
}

}  // namespace
}  // namespace gabbleton::testing
