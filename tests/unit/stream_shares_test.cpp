// Streams by person: a participant holds at most four streams and a fifth
// page takes the place of the oldest; one network holds its share of
// MaxListeners; a reader without a stream is told why and refreshes.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/conversation_settings.h"
#include "conversation/listeners.h"
#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

constexpr std::string_view MovedWords =
    "This conversation is open in more than 4 pages: live updates moved to the newest of them, "
    "and this list refreshes every 10 seconds.";
constexpr std::string_view BusyWords =
    "Live updates are busy just now: this list refreshes every 10 seconds.";

// Streams the test reads back. Like the socket layer, opening one frees its slot.
class FakeStreams : public ListenerStreams {
 public:
  explicit FakeStreams(FakeSockets& sockets) : sockets_(sockets) {}
  std::uint64_t Open(int slot, std::string head) override {
    const std::uint64_t stream = ++opened;
    written[stream] = std::move(head);
    sockets_.Close(slot);
    return stream;
  }
  void Write(std::uint64_t stream, std::string_view text) override {
    if (closed.count(stream) == 0) written[stream].append(text);
  }
  void Finish(std::uint64_t stream, std::string_view last) override {
    Write(stream, last);
    closed.insert(stream);
  }
  void Close(std::uint64_t stream) override { closed.insert(stream); }

  std::uint64_t opened = 0;
  std::map<std::uint64_t, std::string> written;
  std::set<std::uint64_t> closed;

 private:
  FakeSockets& sockets_;
};

// A participant as its page knows it.
struct Person {
  std::string userId;
  std::string listenKey;
};

class StreamShares : public ServerFixture {
 protected:
  StreamShares() {
    server.settings.Conversation = "1";
    server.settings.ParticipantsPerAddress = "0";
    server.streams = &streams;
  }

  // One whole request on a fresh slot from `from`; everything sent on it.
  std::string Request(const std::string& request, const std::string& from) {
    sockets.requestAddress = from;
    const int slot = Connect();
    server.state.RequestBuffer[slot] = request;
    ProcessRequest(server, slot);
    return Sent(slot);
  }

  Person Enter(const std::string& name) {
    const std::string body = "Forum_ID=0&UserName=" + name +
                             "&SexAge=F%2F30&Page=&LastRead=0&Message=&User_ID=-1&IconURL=&"
                             "Private=&Time=NEWUSER";
    const std::string page =
        Request("POST /Forum.X HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body,
                "192.0.2.1");
    static const std::regex stream(R"(Listen\.X\?Forum_ID=0&amp;User_ID=(\d+)&amp;Key=([0-9a-f]+))");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(page, match, stream)) << page;
    return match.empty() ? Person{} : Person{match[1].str(), match[2].str()};
  }

  struct Opened {
    std::uint64_t stream = 0;  // 0: none opened
    std::string answer;        // what the slot was sent when none opened
  };

  Opened Listen(const Person& p, const std::string& from, const std::string& more = "",
                const std::string& headers = "") {
    const std::uint64_t before = streams.opened;
    Opened opened;
    opened.answer = Request("GET /Listen.X?Forum_ID=0&User_ID=" + p.userId + "&Key=" + p.listenKey +
                                "&LastRead=0" + more + " HTTP/1.0\r\n" + headers + "\r\n",
                            from);
    if (streams.opened != before) opened.stream = streams.opened;
    return opened;
  }

  std::set<std::uint64_t> Open() const {
    std::set<std::uint64_t> open;
    for (const auto& [stream, text] : streams.written) {
      if (streams.closed.count(stream) == 0) open.insert(stream);
    }
    return open;
  }

  FakeStreams streams{sockets};
};

TEST_F(StreamShares, AFifthPageTakesThePlaceOfTheOldestWhichIsToldSo) {
  const Person ann = Enter("Ann");
  const Person bob = Enter("Bob");
  const std::uint64_t bobs = Listen(bob, "192.0.2.2").stream;
  ASSERT_NE(bobs, 0u);
  std::vector<std::uint64_t> anns;
  for (int page = 1; page <= 7; ++page) {
    const Opened opened = Listen(ann, "192.0.2.3");
    ASSERT_NE(opened.stream, 0u) << page << opened.answer;
    anns.push_back(opened.stream);
    // Pages 5, 6 and 7 each ended the oldest: pages 1, 2 and 3, in turn.
    const std::size_t ended = page > 4 ? static_cast<std::size_t>(page - 4) : 0;
    std::set<std::uint64_t> open(anns.begin() + static_cast<std::ptrdiff_t>(ended), anns.end());
    open.insert(bobs);
    EXPECT_EQ(Open(), open) << page;
    EXPECT_EQ(server.state.ForumParticipants[0].Slots[std::stoi(ann.userId)].Streams,
              std::min(page, 4));
  }
  for (int i = 0; i < 3; ++i) {
    const std::string& text = streams.written[anns[static_cast<std::size_t>(i)]];
    const auto line = text.rfind("<li id=\"gb-moved\"");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.find(MovedWords, line), std::string::npos) << text;
    EXPECT_NE(text.find("<div role=\"status\">", line), std::string::npos) << text;
    // Its link asks for a stream as a page does, not as a reload.
    EXPECT_NE(text.find("href=\"Listen.X?Forum_ID=0&amp;User_ID=" + ann.userId + "&amp;Key=" +
                            ann.listenKey + "&amp;LastRead=0&amp;Mark=",
                        line),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Again", line), std::string::npos) << text;
  }
  EXPECT_EQ(streams.written[bobs].find("gb-moved"), std::string::npos);
  EXPECT_EQ(OpenListenerCount(server), 5u);
}

TEST_F(StreamShares, AReloadNeverPushesOutAnotherPage) {
  const Person ann = Enter("Ann");
  std::vector<std::uint64_t> anns;
  for (int page = 0; page < 4; ++page) anns.push_back(Listen(ann, "192.0.2.3").stream);
  // A stream's head has the frame come back as a reload.
  EXPECT_NE(streams.written[anns[0]].find("\r\nRefresh: 3; url=Listen.X?Forum_ID=0&User_ID=" +
                                          ann.userId + "&Key=" + ann.listenKey +
                                          "&LastRead=0&Mark=0&Again=1\r\n"),
            std::string::npos)
      << streams.written[anns[0]];

  // Four are open: a reload is told where live updates went, and refreshes.
  const Opened reload = Listen(ann, "192.0.2.3", "&Again=1");
  EXPECT_EQ(reload.stream, 0u);
  EXPECT_EQ(Open(), std::set<std::uint64_t>(anns.begin(), anns.end()));
  EXPECT_NE(reload.answer.find("\r\nRefresh: 10\r\n"), std::string::npos) << reload.answer;
  EXPECT_NE(reload.answer.find(MovedWords), std::string::npos) << reload.answer;
  EXPECT_NE(reload.answer.find("href=\"Listen.X?Forum_ID=0&amp;User_ID=" + ann.userId), std::string::npos)
      << reload.answer;
  EXPECT_NE(reload.answer.find("</ol></main></body></html>\n"), std::string::npos) << reload.answer;

  // Once one of them closes, the reload gets the place.
  streams.closed.insert(anns[1]);
  ListenerStreamClosed(server, anns[1]);
  const Opened after = Listen(ann, "192.0.2.3", "&Again=1");
  EXPECT_NE(after.stream, 0u) << after.answer;
  EXPECT_EQ(Open(), (std::set<std::uint64_t>{anns[0], anns[2], anns[3], after.stream}));
}

struct NetworkCase {
  const char* what;
  std::vector<std::string> holders;  // addresses that fill the share of 3
  std::string other;                 // then one more from here
  bool live;                         // whether it streams
};

TEST_F(StreamShares, ANetworkHoldsItsShareOfStreams) {
  const std::vector<NetworkCase> cases = {
      {"one IPv4 address", {"198.51.100.7", "198.51.100.7", "198.51.100.7"}, "198.51.100.7", false},
      {"its neighbour", {"198.51.100.7", "198.51.100.7", "198.51.100.7"}, "198.51.100.8", true},
      {"one IPv6 /64",
       {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::3"},
       "2001:db8:1:2::99",
       false},
      {"the next /64", {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3"}, "2001:db8:1:3::1", true},
  };
  server.settings.ListenersPerAddress = "3";
  // A person per stream, so that no participant's own share is reached.
  std::vector<Person> people;
  for (int i = 0; i < 5; ++i) people.push_back(Enter("P" + std::to_string(i)));
  for (const NetworkCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t i = 0; i < c.holders.size(); ++i) {
      ASSERT_NE(Listen(people[i], c.holders[i]).stream, 0u);
    }
    const Opened extra = Listen(people[3], c.other);
    EXPECT_EQ(extra.stream != 0, c.live) << extra.answer;
    if (!c.live) {
      EXPECT_NE(extra.answer.find("\r\nRefresh: 10\r\n"), std::string::npos) << extra.answer;
      EXPECT_NE(extra.answer.find("<div role=\"status\">" + std::string(BusyWords) + "</div>"),
                std::string::npos)
          << extra.answer;
    }
    CloseAllListenerStreams(server);
    EXPECT_TRUE(server.listeners.PerNetwork.empty());
    EXPECT_TRUE(server.listeners.OfParticipant.empty());
  }
}

TEST_F(StreamShares, BehindATrustedProxyTheForwardedAddressCounts) {
  server.settings.ListenersPerAddress = "1";
  server.settings.TrustedProxy = "10.9.9.9";
  const Person ann = Enter("Ann");
  const Person bob = Enter("Bob");
  ASSERT_NE(Listen(ann, "10.9.9.9", "", "X-Forwarded-For: 203.0.113.5\r\n").stream, 0u);
  // Another visitor through the same proxy has a share of its own...
  EXPECT_NE(Listen(bob, "10.9.9.9", "", "X-Forwarded-For: 203.0.113.6\r\n").stream, 0u);
  // ...and the same visitor has none left.
  const Opened third = Listen(bob, "10.9.9.9", "", "X-Forwarded-For: 203.0.113.5\r\n");
  EXPECT_EQ(third.stream, 0u);
  EXPECT_NE(third.answer.find(BusyWords), std::string::npos) << third.answer;
}

TEST_F(StreamShares, APageMovingOnNeedsNoMoreRoomThanItHad) {
  server.settings.MaxListeners = "4";
  server.settings.ListenersPerAddress = "4";
  const Person ann = Enter("Ann");
  for (int page = 0; page < 4; ++page) ASSERT_NE(Listen(ann, "192.0.2.3").stream, 0u);
  // Every place is taken, and her network's share too, yet her fifth page
  // takes that of her first.
  const Opened fifth = Listen(ann, "192.0.2.3");
  EXPECT_NE(fifth.stream, 0u) << fifth.answer;
  EXPECT_EQ(streams.closed, (std::set<std::uint64_t>{1}));
  // From another network with a share of one: the place given up counts
  // towards its own network only.
  server.settings.ListenersPerAddress = "1";
  EXPECT_NE(Listen(ann, "198.51.100.1").stream, 0u);
  EXPECT_EQ(streams.closed, (std::set<std::uint64_t>{1, 2}));
  const Opened over = Listen(ann, "198.51.100.1");
  EXPECT_EQ(over.stream, 0u);
  EXPECT_NE(over.answer.find(BusyWords), std::string::npos) << over.answer;
  EXPECT_EQ(streams.closed, (std::set<std::uint64_t>{1, 2}));
  // With no room at all the new page gets the busy line and ends nothing.
  server.settings.MaxListeners = "0";
  const Opened none = Listen(ann, "192.0.2.3");
  EXPECT_EQ(none.stream, 0u);
  EXPECT_NE(none.answer.find(BusyWords), std::string::npos) << none.answer;
  EXPECT_EQ(streams.closed, (std::set<std::uint64_t>{1, 2}));
  EXPECT_EQ(OpenListenerCount(server), 4u);
}

TEST_F(StreamShares, ClosesKeepTheCountsAndEveryStreamStillHearsItsForum) {
  server.settings.ListenersPerAddress = "2";
  std::vector<Person> people;
  std::vector<std::uint64_t> open;
  for (int i = 0; i < 6; ++i) {
    people.push_back(Enter("P" + std::to_string(i)));
    open.push_back(Listen(people.back(), "198.51.100." + std::to_string(i / 2)).stream);
    ASSERT_NE(open.back(), 0u);
  }
  EXPECT_EQ(Listen(people[0], "198.51.100.0").stream, 0u);
  // Closing from the middle of the forum's list: the others move within it.
  ListenerStreamClosed(server, open[1]);
  ListenerStreamClosed(server, open[1]);  // told twice, counted once
  ListenerStreamClosed(server, open[4]);
  EXPECT_EQ(server.listeners.PerNetwork, (std::unordered_map<std::string, int>{
                                             {"198.51.100.0", 1}, {"198.51.100.1", 2}, {"198.51.100.2", 1}}));
  const std::uint64_t again = Listen(people[1], "198.51.100.0").stream;
  EXPECT_NE(again, 0u);
  EXPECT_EQ(Listen(people[1], "198.51.100.1").stream, 0u);
  // A participant's streams end together with the session.
  const int slot = std::stoi(people[0].userId);
  FinishParticipantStreams(server, 0, slot, "<li>bye</li>\n");
  EXPECT_EQ(streams.closed.count(open[0]), 1u);
  EXPECT_EQ(server.listeners.OfParticipant.count(ParticipantStreamsKey(0, static_cast<std::int16_t>(slot))), 0u);

  // A newcomer's entry reaches exactly the streams still open.
  Enter("Newcomer");
  for (const std::uint64_t stream : {open[2], open[3], open[5], again}) {
    EXPECT_NE(streams.written[stream].find("Newcomer"), std::string::npos) << stream;
  }
  for (const std::uint64_t stream : {open[0], open[1], open[4]}) {
    EXPECT_EQ(streams.written[stream].find("Newcomer"), std::string::npos) << stream;
  }
  EXPECT_EQ(OpenListenerCount(server), 4u);
  EXPECT_EQ(server.listeners.IndexOf.size(), 4u);
}

}  // namespace
}  // namespace gabbleton::testing
