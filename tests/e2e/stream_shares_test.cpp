// Streams by person, from outside: one participant's fifth page takes the
// place of its oldest, which is told so and is not given it back by a
// reload; one address holds its share of MaxListeners while another still
// listens, and a reader refused a stream is told why. The real binary in
// conversation mode, streams read over raw sockets from chosen loopback
// addresses.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

constexpr std::string_view LiveListStart = "<ol class=\"gb-live\" aria-live=\"polite\">\n";
constexpr std::string_view MovedLineStart =
    "<li id=\"gb-moved\" class=\"gb-busy\"><div role=\"status\"><span class=\"gb-why\">This "
    "conversation is open in more than 4 pages: live updates moved to the newest of them, and "
    "this list refreshes every 10 seconds.</span>";
constexpr std::string_view BusyLine =
    "<li id=\"gb-busy\" class=\"gb-busy\"><div role=\"status\">Live updates are busy just now: "
    "this list refreshes every 10 seconds.</div></li>\n";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A hidden field's value as a browser would send it back.
std::string FieldOf(const std::string& page, const std::string& name) {
  const std::regex field("<input type=\"hidden\" name=\"" + name + "\" value=\"([^\"]*)\">");
  std::smatch match;
  return std::regex_search(page, match, field) ? HtmlUnescape(match[1].str()) : "<missing>";
}

// Logs in and enters the first forum from `source`; gives the conversation page.
std::string Enter(int port, const std::string& name, const std::string& source = "") {
  const std::string selection = BodyOf(
      Ask(port, PostRequest("/UserLogin.X", "UserName=" + UrlEncode(name) + "&Sex=F&Age=30"), source));
  const auto field = selection.find("name=\"Forum_ID\" value=\"0\"");
  if (field == std::string::npos) return selection;
  const auto start = selection.rfind("<form", field);
  const std::string form = selection.substr(start, selection.find("</form>", field) - start);
  static const std::regex hidden("<input type=\"hidden\" name=\"([^\"]*)\" value=\"([^\"]*)\">");
  std::string body;
  for (std::sregex_iterator it(form.begin(), form.end(), hidden), end; it != end; ++it) {
    if (!body.empty()) body.push_back('&');
    body.append((*it)[1].str()).append("=").append(UrlEncode(HtmlUnescape((*it)[2].str())));
  }
  return BodyOf(Ask(port, PostRequest("/Forum.X", body), source));
}

// The request the page's script makes for its stream, with `more` fields.
std::string ListenRequest(const std::string& page, const std::string& more = "") {
  static const std::regex stream("data-stream=\"(Listen\\.X\\?[^\"]*)\"");
  std::smatch match;
  const std::string address =
      std::regex_search(page, match, stream) ? HtmlUnescape(match[1].str()) : "<missing>";
  return "GET /" + address + more + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
}

// A stream (or the page that stands in for one) read over its own connection.
class Stream : public StreamReader {
 public:
  using StreamReader::StreamReader;
  bool live() const { return Contains(bytes(), LiveListStart) && !Contains(bytes(), "Content-Length"); }
};

ServerOptions ConversationOptions(const std::string& settings = "") {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  options.settings = "Conversation=1\r\nParticipantsPerAddress=20\r\n" + settings;
  return options;
}

// A refreshing document in place of a stream, its line saying why.
void ExpectFallback(Stream& refused, std::string_view line) {
  ASSERT_TRUE(refused.WaitClosed(seconds(5))) << refused.bytes();
  const std::string& answer = refused.bytes();
  EXPECT_TRUE(IsWholeAnswer(answer)) << answer;
  EXPECT_TRUE(Contains(answer, "\r\nRefresh: 10\r\n")) << answer;
  EXPECT_TRUE(Contains(BodyOf(answer), line)) << answer;
  EXPECT_TRUE(BodyOf(answer).ends_with("</ol></main></body></html>\n")) << answer;
}

TEST(StreamShares, OnePersonsFifthPageEndsTheOldestAndAReloadEndsNone) {
  ServerProcess server(ConversationOptions());
  const int port = server.port();
  const std::string alice = Enter(port, "Alice");
  const std::string bob = Enter(port, "Bob");
  ASSERT_NE(FieldOf(alice, "Key"), "<missing>") << alice;
  Stream bobs(port, ListenRequest(bob), "127.0.3.9");
  ASSERT_TRUE(bobs.WaitFor(LiveListStart, seconds(5))) << bobs.bytes();

  std::vector<std::unique_ptr<Stream>> pages;
  for (std::size_t page = 0; page < 8; ++page) {
    SCOPED_TRACE("page " + std::to_string(page + 1));
    pages.push_back(std::make_unique<Stream>(port, ListenRequest(alice), "127.0.3.1"));
    ASSERT_TRUE(pages.back()->WaitFor(LiveListStart, seconds(5))) << pages.back()->bytes();
    ASSERT_TRUE(pages.back()->live()) << pages.back()->bytes();
    if (page >= 4) {
      // The oldest still open ends, saying why, and nothing more.
      Stream& oldest = *pages[page - 4];
      ASSERT_TRUE(oldest.WaitClosed(seconds(5))) << oldest.bytes();
      const auto line = oldest.bytes().find(MovedLineStart);
      ASSERT_NE(line, std::string::npos) << oldest.bytes();
      EXPECT_TRUE(oldest.bytes().ends_with("</div></li>\n")) << oldest.bytes();
      EXPECT_EQ(oldest.bytes().find("<li", line + 1), std::string::npos) << oldest.bytes();
    }
    // Never more than four of hers at once: the newer ones stay open.
    for (std::size_t open = page >= 4 ? page - 3 : 0; open <= page; ++open) {
      EXPECT_TRUE(pages[open]->StaysOpen(milliseconds(open == page ? 200 : 20))) << open;
    }
  }
  for (std::size_t ended = 0; ended < 4; ++ended) EXPECT_FALSE(pages[ended]->StaysOpen(milliseconds(1)));

  // The frame of an ended page loads itself again as its head says: that
  // reload gets the line and a refreshing list, and ends none of the four.
  static const std::regex reload("\r\nRefresh: 3; url=(Listen\\.X\\?[^\r]*&Again=1)\r\n");
  std::smatch match;
  const std::string head = pages[0]->bytes();
  ASSERT_TRUE(std::regex_search(head, match, reload)) << head;
  Stream again(port, "GET /" + match[1].str() + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", "127.0.3.1");
  ExpectFallback(again, MovedLineStart);
  EXPECT_TRUE(Contains(again.bytes(), "Make this page live again</a>")) << again.bytes();
  for (std::size_t open = 4; open < 8; ++open) EXPECT_TRUE(pages[open]->StaysOpen(milliseconds(20)));

  // The four open pages and Bob's still hear the forum.
  const std::string said = Enter(port, "Carol");
  ASSERT_NE(FieldOf(said, "Key"), "<missing>") << said;
  for (std::size_t open = 4; open < 8; ++open) {
    EXPECT_TRUE(pages[open]->WaitFor("<b class=\"gb-name\">Carol</b>", seconds(5))) << open;
  }
  EXPECT_TRUE(bobs.WaitFor("<b class=\"gb-name\">Carol</b>", seconds(5)));
  EXPECT_TRUE(bobs.StaysOpen(milliseconds(20)));
}

TEST(StreamShares, OneAddressHoldsItsShareWhileAnotherStillListens) {
  // ListenersPerAddress left out: a tenth of MaxListeners, so 4.
  ServerProcess server(ConversationOptions("MaxListeners=40\r\n"));
  const int port = server.port();
  std::vector<std::string> people;
  for (int i = 0; i < 10; ++i) {
    people.push_back(Enter(port, "Crowd" + std::to_string(i)));
    ASSERT_NE(FieldOf(people.back(), "Key"), "<missing>") << people.back();
  }
  // Forty pages of ten people from one address, four each.
  std::vector<std::unique_ptr<Stream>> streams;
  int live = 0;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i + 1));
    streams.push_back(
        std::make_unique<Stream>(port, ListenRequest(people[static_cast<std::size_t>(i / 4)]), "127.0.4.1"));
    Stream& stream = *streams.back();
    if (i < 4) {
      ASSERT_TRUE(stream.WaitFor(LiveListStart, seconds(5))) << stream.bytes();
      ASSERT_TRUE(stream.live()) << stream.bytes();
      ++live;
    } else {
      ExpectFallback(stream, BusyLine);
    }
  }
  EXPECT_EQ(live, 4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(streams[static_cast<std::size_t>(i)]->StaysOpen(milliseconds(20)));

  // Another address has its own share.
  const std::string dan = Enter(port, "Dan", "127.0.4.2");
  Stream dans(port, ListenRequest(dan), "127.0.4.2");
  ASSERT_TRUE(dans.WaitFor(LiveListStart, seconds(5))) << dans.bytes();
  EXPECT_TRUE(dans.live()) << dans.bytes();
  EXPECT_TRUE(dans.StaysOpen(milliseconds(200)));

  // A stream the address gives up is room for its next one.
  streams[0].reset();
  bool streamed = false;
  for (int attempt = 0; attempt < 50 && !streamed; ++attempt) {
    Stream next(port, ListenRequest(people[9]), "127.0.4.1");
    next.WaitFor(LiveListStart, seconds(5));
    streamed = next.live();
    if (!streamed) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(streamed);
}

}  // namespace
}  // namespace gabbleton::e2e
