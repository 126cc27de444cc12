// Browsers defended, from outside: the real binary in conversation mode
// refuses forms sent from another site's page and marks every answer with
// the header lines that keep browsers from sniffing, leaking page addresses
// and framing its pages elsewhere; in classic mode none of it happens.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> DefenceLines = {
    "\r\nX-Content-Type-Options: nosniff\r\n",
    "\r\nReferrer-Policy: same-origin\r\n",
    "\r\nContent-Security-Policy: frame-ancestors 'self'\r\n",
};

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The header section of an answer, its status line included, up to the empty line.
std::string HeadOf(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? answer : answer.substr(0, end + 2);
}

// How many of the three defence lines the head carries.
int DefenceLinesIn(const std::string& head) {
  int count = 0;
  for (const std::string& line : DefenceLines) count += Contains(head, line) ? 1 : 0;
  return count;
}

// A form POST as a browser on this server's page sends it: the Host names
// the address and port typed, more header lines (Origin, Referer) as given.
std::string BrowserPost(int port, const std::string& path, const std::string& body,
                        const std::string& headers = "") {
  return "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         headers + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The hidden fields of a page's (first) form, as its browser posts them.
std::string HiddenBody(const std::string& form) {
  static const std::regex hidden("<input type=\"hidden\" name=\"([^\"]*)\" value=\"([^\"]*)\">");
  std::string body;
  for (std::sregex_iterator it(form.begin(), form.end(), hidden), end; it != end; ++it) {
    if (!body.empty()) body.push_back('&');
    body.append((*it)[1].str()).append("=").append(UrlEncode(HtmlUnescape((*it)[2].str())));
  }
  return body;
}

std::string HiddenValue(const std::string& page, const std::string& name) {
  const std::regex field("<input type=\"hidden\" name=\"" + name + "\" value=\"([^\"]*)\">");
  std::smatch match;
  return std::regex_search(page, match, field) ? HtmlUnescape(match[1].str()) : "<missing>";
}

// The selection page's form that enters the first forum, for this name.
std::string EntryBody(int port, const std::string& name) {
  const std::string selection = BodyOf(
      Ask(port, BrowserPost(port, "/UserLogin.X", "UserName=" + UrlEncode(name) + "&Sex=F&Age=30")));
  const auto field = selection.find("name=\"Forum_ID\" value=\"0\"");
  if (field == std::string::npos) return "<no forum form>";
  const auto start = selection.rfind("<form", field);
  return HiddenBody(selection.substr(start, selection.find("</form>", field) - start));
}

// Sends a forum's entry form with these header lines; the whole answer.
std::string SendEntry(int port, const std::string& name, const std::string& headers) {
  return Ask(port, BrowserPost(port, "/Forum.X", EntryBody(port, name), headers));
}

bool Admitted(const std::string& answer) {
  return answer.starts_with("HTTP/1.0 200 OK\r\n") &&
         std::regex_match(HiddenValue(BodyOf(answer), "Key"), std::regex("[0-9a-f]{32}"));
}

// A refusal as a browser shows it: a whole framed notice that says why and
// leads back to the server's own selection page (its link's address ends with
// `linkBase`), and no session.
void ExpectCrossSiteNotice(const std::string& answer, const std::string& linkBase) {
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 403 Forbidden\r\n")) << answer;
  EXPECT_TRUE(IsWholeAnswer(answer)) << answer;
  const std::string body = BodyOf(answer);
  EXPECT_TRUE(Contains(body, "<title>Form from another site</title>")) << body;
  EXPECT_TRUE(Contains(body, "came from a page of another site")) << body;
  EXPECT_TRUE(Contains(body, linkBase + "/Gabbleton/\">Forum Selection form</a>")) << body;
  EXPECT_EQ(HiddenValue(body, "Key"), "<missing>") << body;
}

ServerOptions Conversation(const std::string& settings = "") {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  options.settings = "Conversation=1\r\n" + settings;
  return options;
}

TEST(BrowserDefence, AnEntryFromAnotherSiteIsRefusedAndAddsNoParticipant) {
  ServerProcess server(Conversation());
  const int port = server.port();
  // The forms post under LocalServerName, 127.0.0.1: the way on is there.
  const std::string link = "<a href=\"http://127.0.0.1:" + std::to_string(port);
  ExpectCrossSiteNotice(SendEntry(port, "Mallory", "Origin: http://evil.example\r\n"), link);

  // The next page to enter shows who is there: its own entrant, no Mallory.
  const std::string alice = SendEntry(port, "Alice", "");
  ASSERT_TRUE(Admitted(alice)) << alice;
  EXPECT_TRUE(Contains(BodyOf(alice), "<b class=\"gb-name\">Alice</b>")) << alice;
  EXPECT_FALSE(Contains(alice, "Mallory")) << alice;

  // Nor does a message sent from another site's copy of her page get stored.
  const std::string page = BodyOf(alice);
  const std::string said = HiddenBody(page) + "&Message=" + UrlEncode("planted words");
  ExpectCrossSiteNotice(
      Ask(port, BrowserPost(port, "/Forum.X", said, "Origin: https://evil.example\r\n")), link);
  const std::string next = Ask(port, BrowserPost(port, "/Forum.X", HiddenBody(page) + "&Message=" +
                                                                      UrlEncode("own words")));
  ASSERT_TRUE(Admitted(next)) << next;
  EXPECT_TRUE(Contains(next, "own words")) << next;
  EXPECT_FALSE(Contains(next, "planted words")) << next;
}

TEST(BrowserDefence, EntriesAreTakenFromTheOwnSiteAndWithoutHeaders) {
  ServerProcess server(Conversation("PublicURL=https://Rooms.Example.org/chat/\r\n"));
  const int port = server.port();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    std::string headers;
    bool admitted;
  };
  const Case cases[] = {
      {"Nobody", "", true},
      {"Hosted", "Origin: " + own + "\r\n", true},
      {"HostedTLS", "Origin: https://127.0.0.1:" + std::to_string(port) + "\r\n", true},
      {"Public", "Origin: https://rooms.example.org\r\n", true},
      {"Referred", "Referer: " + own + "/Gabbleton/\r\n", true},
      {"Both", "Referer: http://evil.example/\r\nOrigin: " + own + "\r\n", true},
      {"Evil", "Origin: http://evil.example\r\n", false},
      {"Sandboxed", "Origin: null\r\n", false},
      // Ports do not set sites apart, for browsers nor here.
      {"OtherPort", "Origin: http://127.0.0.1:" + std::to_string(port + 1) + "\r\n", true},
      {"OtherHost", "Origin: http://127.0.0.2:" + std::to_string(port) + "\r\n", false},
      {"PublicPlain", "Origin: http://rooms.example.org\r\n", false},
      {"ReferredEvil", "Referer: http://evil.example/" + own + "\r\n", false},
  };
  for (const Case& c : cases) {
    const std::string answer = SendEntry(port, c.name, c.headers);
    if (c.admitted) {
      EXPECT_TRUE(Admitted(answer)) << c.name << "\n" << answer;
    } else {
      ExpectCrossSiteNotice(answer, "<a href=\"https://Rooms.Example.org/chat");
    }
  }
  // Who was refused is nowhere on a page.
  const std::string last = SendEntry(port, "Last", "");
  ASSERT_TRUE(Admitted(last)) << last;
  for (const Case& c : cases) {
    EXPECT_EQ(Contains(last, "<b class=\"gb-name\">" + std::string(c.name) + "</b>"), c.admitted)
        << c.name;
  }
}

// The form actions of a page, each up to its path's last part.
std::vector<std::string> ActionBases(const std::string& page) {
  static const std::regex action("<form method=\"post\"[^>]* action=\"([^\"]*)/[^/\"]*\"");
  std::vector<std::string> bases;
  for (std::sregex_iterator it(page.begin(), page.end(), action), end; it != end; ++it) {
    bases.push_back((*it)[1].str());
  }
  return bases;
}

TEST(BrowserDefence, TheNoticeLeadsToAPageWhoseFormsStayOnItsSite) {
  ServerProcess server(Conversation());
  const int port = server.port();
  const std::string refused = SendEntry(port, "Mallory", "Origin: http://evil.example\r\n");
  std::smatch link;
  const std::string notice = BodyOf(refused);
  ASSERT_TRUE(std::regex_search(notice, link, std::regex("<a href=\"(https?://[^/\"]+)(/[^\"]*)\">")))
      << refused;
  const std::string site = link[1].str();
  // The page it leads to, and the selection page its form brings, post
  // their forms to the site they came from: a browser names it, and it is taken.
  const std::string login =
      BodyOf(Ask(port, "GET " + link[2].str() + " HTTP/1.0\r\nHost: " + site.substr(site.find("//") + 2) +
                           "\r\n\r\n"));
  const std::vector<std::string> loginActions = ActionBases(login);
  ASSERT_EQ(loginActions.size(), 1u) << login;
  EXPECT_EQ(loginActions[0], site) << login;
  const std::string selection = BodyOf(Ask(
      port, BrowserPost(port, "/UserLogin.X", "UserName=Maria&Sex=F&Age=30", "Origin: " + site + "\r\n")));
  const std::vector<std::string> entryActions = ActionBases(selection);
  ASSERT_FALSE(entryActions.empty()) << selection;
  for (const std::string& action : entryActions) EXPECT_EQ(action, site) << selection;
  const std::string entered = SendEntry(port, "Maria", "Origin: " + site + "\r\n");
  EXPECT_TRUE(Admitted(entered)) << entered;
}

// The head of a live stream: read until its empty line, at most 5 s.
std::string StreamHead(int port, const std::string& request) {
  const int fd = Dial(port);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string bytes;
  const auto end = Clock::now() + seconds(5);
  while (!Contains(bytes, "\r\n\r\n")) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return HeadOf(bytes);
}

TEST(BrowserDefence, EveryConversationAnswerCarriesTheDefenceLines) {
  ServerProcess server(Conversation());
  const int port = server.port();
  const std::string entered = SendEntry(port, "Alice", "");
  ASSERT_TRUE(Admitted(entered)) << entered;
  std::smatch stream;
  const std::string page = BodyOf(entered);
  ASSERT_TRUE(std::regex_search(page, stream, std::regex("data-stream=\"(Listen\\.X\\?[^\"]*)\"")))
      << page;
  const std::string listen =
      "GET /" + HtmlUnescape(stream[1].str()) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string wrongKey =
      std::regex_replace(HiddenBody(page), std::regex("Key=[0-9a-f]+"), "Key=" + std::string(32, '0')) +
      "&Message=hello";

  const std::vector<std::pair<const char*, std::string>> heads = {
      {"selection form", HeadOf(Ask(port, "GET /Gabbleton/ HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))},
      {"conversation page", HeadOf(entered)},
      {"stream", StreamHead(port, listen)},
      {"session-ended notice", HeadOf(Ask(port, BrowserPost(port, "/Forum.X", wrongKey)))},
      {"cross-site notice",
       HeadOf(SendEntry(port, "Mallory", "Origin: http://evil.example\r\n"))},
  };
  for (const auto& [what, head] : heads) {
    EXPECT_TRUE(head.starts_with("HTTP/1.0 ")) << what << "\n" << head;
    EXPECT_EQ(DefenceLinesIn(head), 3) << what << "\n" << head;
  }
  EXPECT_TRUE(Contains(heads[2].second, "\r\nX-Accel-Buffering: no\r\n")) << heads[2].second;
  EXPECT_TRUE(heads[3].second.starts_with("HTTP/1.0 200 OK\r\n")) << heads[3].second;
  EXPECT_TRUE(heads[4].second.starts_with("HTTP/1.0 403 Forbidden\r\n")) << heads[4].second;
}

TEST(BrowserDefence, ClassicModeNeitherMarksAnswersNorChecksSites) {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  ServerProcess server(options);
  const int port = server.port();
  const std::string evil = "Origin: http://evil.example\r\n";
  const std::string entry = "Forum_ID=0&UserName=Mallory&LastRead=0&Message=&User_ID=-1&IconURL=&"
                            "Private=&Time=NEWUSER&SexAge=F%2F30";
  const std::vector<std::pair<const char*, std::string>> answers = {
      {"selection form", Ask(port, "GET /Gabbleton/ HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")},
      {"login", Ask(port, BrowserPost(port, "/UserLogin.X", "UserName=Mallory&Sex=F&Age=30", evil))},
      {"forum page", Ask(port, BrowserPost(port, "/Forum.X", entry, evil))},
  };
  for (const auto& [what, answer] : answers) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << what << "\n" << answer;
    EXPECT_TRUE(IsWholeAnswer(answer)) << what << "\n" << answer;
    EXPECT_EQ(DefenceLinesIn(HeadOf(answer)), 0) << what << "\n" << answer;
  }
  // The forum page from another site's form is the forum page, entrant and all.
  EXPECT_TRUE(Contains(BodyOf(answers[2].second), "Mallory")) << answers[2].second;
  EXPECT_TRUE(Contains(BodyOf(answers[2].second), "...has entered the Forum")) << answers[2].second;
}

}  // namespace
}  // namespace gabbleton::e2e
