// Room for a crowd, from outside: the real binary in conversation mode, its
// selection and conversation pages posted from chosen loopback addresses as
// a browser posts their forms. People behind one address each keep their own
// flood limit, a forum takes hundreds from a dozen addresses, and a full
// forum says so before anyone tries.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.h"
#include "e2e/raw_clients.h"

namespace gabbleton::e2e {
namespace {

using Clock = std::chrono::steady_clock;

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
  return selection.substr(start, selection.find("</form>", field) - start);
}

// The row of the selection page that lists forum `forum`.
std::string ForumRow(const std::string& selection, int forum) {
  const auto field = selection.find("name=\"Forum_ID\" value=\"" + std::to_string(forum) + "\"");
  if (field == std::string::npos) return "";
  const auto start = selection.rfind("<tr>", field);
  return selection.substr(start, selection.find("</tr>", field) - start);
}

std::string SelectionPage(int port, const std::string& name, const std::string& source) {
  return BodyOf(Ask(port, PostRequest("/UserLogin.X", "UserName=" + UrlEncode(name) + "&Sex=F&Age=30"),
                    source));
}

// A participant as its browser knows it: its latest conversation page.
struct Chatter {
  int port = 0;
  std::string source;
  std::string page;  // the latest answer's body
  bool entered() const { return FieldOf(page, "Key") != "<missing>"; }
};

// Logs in from `source` and sends the selection page's form for forum 0.
Chatter Enter(int port, const std::string& name, const std::string& source) {
  Chatter chatter{port, source, ""};
  const std::string form = ForumForm(SelectionPage(port, name, source), 0);
  EXPECT_FALSE(form.empty()) << name;
  chatter.page = BodyOf(Ask(port, PostRequest("/Forum.X", FormBody(HiddenFields(form))), source));
  return chatter;
}

// Sends the participant's page with a typed message; its page becomes the
// answer when the answer is a conversation page.
std::string Send(Chatter& chatter, const std::string& message) {
  const std::string body = FormBody(HiddenFields(chatter.page)) + "&Message=" + UrlEncode(message);
  const std::string answer = BodyOf(Ask(chatter.port, PostRequest("/Forum.X", body), chatter.source));
  if (FieldOf(answer, "Key") != "<missing>") chatter.page = answer;
  return answer;
}

// Whether the page's message box holds `text`, given back to send again.
bool GivenBack(const std::string& page, const std::string& text) {
  const std::regex box("<input id=\"gb-message\" name=\"Message\"[^>]* value=\"([^\"]*)\"");
  std::smatch match;
  return std::regex_search(page, match, box) && HtmlUnescape(match[1].str()) == text;
}

// The texts `ctl messages` lists for the forum, one a line.
std::string Messages(const ServerProcess& server) {
  const CtlRun run = RunCtl(server, {"messages", "0"});
  EXPECT_EQ(run.status, 0) << run.out;
  return run.out;
}

ServerOptions ConversationOptions(const std::string& settings = "") {
  ServerOptions options;
  // Filling a forum takes a while on a sanitized build: no one expires meanwhile.
  options.idleLimit = "900";
  options.forums = "Forum#001=Chess\r\n";
  options.settings = "Conversation=1\r\n" + settings;
  return options;
}

constexpr std::string_view Stored = "<span class=\"gb-text\">";

TEST(CrowdsFlood, TwoPeopleBehindOneAddressEachKeepTheirOwnLimit) {
  ServerProcess server(ConversationOptions("FloodLimit=2/10\r\n"));
  const int port = server.port();
  Chatter ann = Enter(port, "Ann", "127.0.3.1");
  Chatter bob = Enter(port, "Bob", "127.0.3.1");
  ASSERT_TRUE(ann.entered()) << ann.page;
  ASSERT_TRUE(bob.entered()) << bob.page;
  const std::string notice =
      "<p class=\"gb-notice\" role=\"status\">Not stored: at most 2 messages in 10 seconds. "
      "Please wait a moment.</p>";

  struct Step {
    Chatter* chatter;
    std::string text;
    bool stored;
  };
  const std::vector<Step> steps = {{&ann, "ann one", true},
                                   {&ann, "ann two", true},
                                   {&ann, "ann three", false},
                                   {&bob, "bob one", true}};
  const auto start = Clock::now();
  std::vector<std::string> pages;
  for (const Step& step : steps) pages.push_back(Send(*step.chatter, step.text));
  if (Clock::now() - start >= std::chrono::seconds(9)) {
    GTEST_SKIP() << "the posts took longer than the limit's window";
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const std::string& page = pages[i];
    SCOPED_TRACE(step.text);
    ASSERT_NE(FieldOf(page, "Key"), "<missing>") << page;
    EXPECT_EQ(Contains(page, notice), !step.stored) << page;
    EXPECT_EQ(GivenBack(page, step.text), !step.stored) << page;
    EXPECT_EQ(Contains(page, std::string(Stored) + step.text + "</span>"), step.stored) << page;
  }
  const std::string messages = Messages(server);
  for (const Step& step : steps) {
    EXPECT_EQ(Contains(messages, step.text), step.stored) << step.text << "\n" << messages;
  }
}

TEST(CrowdsFlood, ConversationModeLimitsTenInTenSecondsUntold) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  Chatter ann = Enter(port, "Ann", "127.0.3.2");
  ASSERT_TRUE(ann.entered()) << ann.page;
  const auto start = Clock::now();
  std::vector<std::string> pages;
  for (int i = 1; i <= 11; ++i) pages.push_back(Send(ann, "line " + std::to_string(i)));
  if (Clock::now() - start >= std::chrono::seconds(9)) {
    GTEST_SKIP() << "eleven posts took longer than the limit's window";
  }
  const std::string notice = "Not stored: at most 10 messages in 10 seconds. Please wait a moment.";
  for (int i = 1; i <= 11; ++i) {
    SCOPED_TRACE(i);
    const std::string& page = pages[static_cast<std::size_t>(i - 1)];
    EXPECT_EQ(Contains(page, notice), i == 11) << page;
    EXPECT_EQ(GivenBack(page, "line " + std::to_string(i)), i == 11) << page;
  }
  const std::string messages = Messages(server);
  EXPECT_EQ(CountOf(messages, ": line "), 10) << messages;
  EXPECT_FALSE(Contains(messages, "line 11")) << messages;
}

// Enters `count` participants from `source`, named after it; how many entered.
int EnterMany(int port, const std::string& source, int count) {
  int entered = 0;
  for (int i = 0; i < count; ++i) {
    const Chatter chatter = Enter(port, "P " + source + " " + std::to_string(i), source);
    EXPECT_TRUE(chatter.entered()) << source << " #" << i << "\n" << chatter.page;
    entered += chatter.entered() ? 1 : 0;
  }
  return entered;
}

TEST(CrowdsFill, TwelveAddressesHoldTheirSharesAndANewcomerStillEnters) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  for (int a = 1; a <= 12; ++a) {
    const std::string source = "127.0.4." + std::to_string(a);
    ASSERT_EQ(EnterMany(port, source, 25), 25) << source;
  }
  // The 26th from an address is past its share, said so in words.
  const Chatter extra = Enter(port, "One Too Many", "127.0.4.1");
  EXPECT_FALSE(extra.entered()) << extra.page;
  EXPECT_TRUE(Contains(extra.page, "Too many participants of this forum come from your address."))
      << extra.page;
  // 300 of 500: someone from a thirteenth address finds room.
  const std::string selection = SelectionPage(port, "Newcomer", "127.0.4.13");
  EXPECT_TRUE(Contains(ForumRow(selection, 0), "<td>300</td>")) << selection;
  EXPECT_FALSE(Contains(selection, "(full)")) << selection;
  const Chatter newcomer = Enter(port, "Newcomer", "127.0.4.13");
  EXPECT_TRUE(newcomer.entered()) << newcomer.page;
  const CtlRun participants = RunCtl(server, {"participants", "0"});
  EXPECT_EQ(CountOf(participants.out, "\n"), 301) << participants.out;
  for (int a = 1; a <= 12; ++a) {
    const std::string from = "from 127.0.4." + std::to_string(a) + ",";
    EXPECT_EQ(CountOf(participants.out, from), 25) << from;
  }
}

TEST(CrowdsFill, AFullForumSaysSoOnTheSelectionPage) {
  ServerProcess server(ConversationOptions("MaxParticipants=30\r\n"));
  const int port = server.port();
  ASSERT_EQ(EnterMany(port, "127.0.5.1", 25), 25);
  const std::string before = ForumRow(SelectionPage(port, "Late", "127.0.5.3"), 0);
  EXPECT_FALSE(Contains(before, "(full)")) << before;
  ASSERT_EQ(EnterMany(port, "127.0.5.2", 5), 5);
  const std::string selection = SelectionPage(port, "Late", "127.0.5.3");
  EXPECT_TRUE(Contains(ForumRow(selection, 0),
                       "<td>30 <strong class=\"gb-full\">(full)</strong></td>"))
      << selection;
  const Chatter late = Enter(port, "Late", "127.0.5.3");
  EXPECT_FALSE(late.entered()) << late.page;
  EXPECT_TRUE(Contains(late.page, "This forum is full.")) << late.page;
}

}  // namespace
}  // namespace gabbleton::e2e
