// Start-up state, request intake, slots, timeouts and counters of the
// server spine, driven through fake sockets and a clock the test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

using Spine = ServerFixture;

TEST_F(Spine, InitializationSeedsEveryForumAndBuildsThePrefix) {
  ASSERT_EQ(server.state.ForumMessages.size(), 101u);
  for (int forum = 0; forum <= 100; ++forum) {
    const ForumMessageList& messages = server.state.ForumMessages[forum];
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Number, 1);
    EXPECT_EQ(messages[0].Display, "Administrator");
    EXPECT_EQ(messages[0].Text, "Welcome !");
    EXPECT_EQ(server.state.ForumParticipants[forum].Count, 0);
    EXPECT_EQ(server.state.ForumParticipants[forum].Peak, "");
  }
  EXPECT_EQ(server.state.HttpHeaderPrefix,
            "HTTP/1.0 200 OK\r\n"
            "Date: Tue 03 Sep 2024 09:05:07 GMT -0600\r\n"
            "Server: Gabbleton v.1.0.1\r\n"
            "Content-Type: text/html\r\n"
            "Pragma: no-cache\r\n");
  EXPECT_EQ(panel.caption, "Gabbleton v.1.0.1");
  EXPECT_EQ(panel.serverUpLabel, "Server running since September 03, 2024 09:05:07");
  EXPECT_EQ(server.state.MessageCapacity, 25);
}

TEST_F(Spine, RestartKeepsTotalsAndClosesOldConnectionsAtTheNextTick) {
  const int slot = Connect();
  SendResponse(server, "12345", slot);
  clock.now += 60;
  server.settings.GMTAdjust = "+0100";
  server.settings.MaxMessages = 0;  // typed below 1 since loading
  InitializeServer(server);

  EXPECT_EQ(server.state.TotalConnections, 0);
  EXPECT_EQ(server.state.TotalBytesSent, 5);
  EXPECT_EQ(server.state.IntervalBytesSent, 5);
  EXPECT_EQ(server.settings.MaxMessages, 25);
  EXPECT_EQ(server.settings.MaxMessagesText, "25");
  EXPECT_NE(server.state.HttpHeaderPrefix.find("Date: Tue 03 Sep 2024 09:06:07 GMT +0100\r\n"),
            std::string::npos);
  // The accept time is gone: the first check closes the connection.
  CheckConnectionTimeouts(server);
  EXPECT_EQ(sockets.State(slot), StateClosed);
}

TEST_F(Spine, ConnectionsAreDrawnFromSlotsOneToNinetyNine) {
  for (int i = 0; i < 99; ++i) Connect();
  std::set<int> slots(sockets.accepted.begin(), sockets.accepted.end());
  EXPECT_EQ(slots.size(), 99u);
  EXPECT_EQ(*slots.begin(), 1);
  EXPECT_EQ(*slots.rbegin(), 99);
  EXPECT_EQ(server.state.TotalConnections, 99);
  EXPECT_EQ(server.state.ConnectTime[42], clock.now);

  // The hundredth waits for a free slot, however long the others have held
  // theirs; the light stays red while it does.
  clock.now += 29;
  EXPECT_FALSE(ConnectionRequest(server));
  EXPECT_EQ(sockets.accepted.size(), 99u);
  EXPECT_EQ(panel.lights.back(), LightRed);
  CloseConnection(server, 42);
  EXPECT_TRUE(ConnectionRequest(server));
  EXPECT_EQ(sockets.accepted.back(), 42);
  EXPECT_EQ(panel.lights.back(), LightGreen);
}

TEST_F(Spine, ServerShutdownRefusesWithoutCounting) {
  panel.shutdown = true;
  EXPECT_TRUE(ConnectionRequest(server));
  EXPECT_EQ(sockets.refused, 1);
  EXPECT_TRUE(sockets.accepted.empty());
  EXPECT_EQ(server.state.TotalConnections, 0);
}

TEST(RequestIntake, CompletenessRules) {
  struct Case {
    std::string buffer;
    Intake intake;
    std::size_t length;  // for Complete
  };
  const std::string post = "POST /Forum.X HTTP/1.0\r\nContent-Length: 10\r\n\r\n";
  const Case cases[] = {
      {"GET", Intake::Incomplete, 0},
      {"GET ", Intake::Complete, 4},
      {"GET /Ad/ HTTP/1.0\r\n", Intake::Complete, 19},
      {"get /Ad/ HTTP/1.0\r\n\r\n", Intake::Incomplete, 0},
      {post + "123456789", Intake::Incomplete, 0},
      {post + "1234567890", Intake::Complete, post.size() + 10},
      {post + "1234567890\r\n", Intake::Complete, post.size() + 10},
      {"POST /x HTTP/1.0\r\ncontent-LENGTH:10\r\n\r\n1234567890", Intake::Complete, 49},
      {"POST /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n", Intake::Incomplete, 0},
      {"POST /x HTTP/1.0\r\nContent-Length: -3\r\n\r\nabc", Intake::Incomplete, 0},
      {"POST /x HTTP/1.0\r\nContent-Length: 1.5\r\n\r\nabc", Intake::Incomplete, 0},
      {"POST /x HTTP/1.0\r\nContent-Length: 99999\r\n\r\n", Intake::Incomplete, 0},
      {"POST /x HTTP/1.0\r\nContent-Length: 100000\r\n\r\n", Intake::Refused, 0},
      {"POST /x HTTP/1.0\r\nContent-Length: 999999999999\r\n\r\n", Intake::Refused, 0},
      {"POST /x HTTP/1.0\r\n" + std::string(32800, 'a'), Intake::Refused, 0},
      {"POST /x HTTP/1.0\r\n" + std::string(32000, 'a') + "\r\n\r\n", Intake::Incomplete, 0},
      {"POST /x HTTP/1.0\r\nX: " + std::string(32800, 'a') + "\r\n\r\n", Intake::Refused, 0},
      {"POST /x HTTP/1.0\r\n\r\n" + std::string(100001, 'a'), Intake::Incomplete, 0},
      {"POST /x HTTP/1.0\r\n\r\n" + std::string(100002, 'a'), Intake::Refused, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer.substr(0, 70));
    const IntakeResult result = TestRequestComplete(c.buffer);
    EXPECT_EQ(result.intake, c.intake);
    if (c.intake == Intake::Complete) {
      EXPECT_EQ(result.requestLength, c.length);
    }
  }
}

TEST_F(Spine, ARequestIsProcessedOnceAndItsTrailingCharactersDropped) {
  const int slot = Connect();
  DataArrival(server, slot, "GET /Ad/ HTTP/1.0\r\n");
  ASSERT_EQ(sockets.sent[slot].size(), 1u);
  DataArrival(server, slot, "\r\n");
  EXPECT_EQ(sockets.sent[slot].size(), 1u);

  const int post = Connect();
  const std::string login = "POST /UserLogin.X HTTP/1.0\r\nContent-Length: 25\r\n\r\nUserName=Ann&Sex=F&Age=30";
  DataArrival(server, post, login.substr(0, login.size() - 1));
  EXPECT_EQ(server.state.RequestBuffer[post], login.substr(0, login.size() - 1));
  EXPECT_TRUE(sockets.sent[post].empty());
  DataArrival(server, post, "0\r\n");
  EXPECT_EQ(server.state.RequestBuffer[post], login);
  ASSERT_EQ(sockets.sent[post].size(), 1u);
  EXPECT_NE(Sent(post).find("\"F/30\""), std::string::npos);
}

TEST_F(Spine, FailuresCloseWithoutAnswer) {
  for (const std::string request : {"GET ", "XXXX\r\nContent-Length:1\r\n\r\nZ"}) {
    const int slot = Connect();
    DataArrival(server, slot, request);
    EXPECT_TRUE(sockets.sent[slot].empty());
    EXPECT_EQ(sockets.State(slot), StateClosed);
    EXPECT_EQ(server.state.RequestBuffer[slot], "");
  }
}

TEST_F(Spine, AnswersAreFramedWithTheirLength) {
  EXPECT_EQ(FramedResponse("P\r\n", std::string(123, 'x')),
            "P\r\nContent-Length: 123\r\n\r\n" + std::string(123, 'x'));
  EXPECT_EQ(FramedResponse("P\r\n", ""), "P\r\nContent-Length: 0\r\n\r\n");

  sockets.states[5] = StateConnected;
  SendResponse(server, "hello", 5);
  sockets.states[6] = StateClosing;
  SendResponse(server, "gone", 6);
  EXPECT_EQ(Sent(5), "hello");
  EXPECT_TRUE(sockets.sent[6].empty());
  EXPECT_EQ(server.state.TotalBytesSent, 9);
  EXPECT_EQ(server.state.IntervalBytesSent, 9);
}

TEST_F(Spine, PointerAndAdvertisementBodies) {
  server.settings.PortNumber = " 08001 ";
  const std::string pointer = ProcessGetRequest(server, "GET /x HTTP/1.0", "");
  EXPECT_EQ(pointer,
            "Content-Length: 98\r\n\r\nPlease use the <A HREF=\"http://192.168.1.5:08001/Gabbleton/\">"
            "Gabbleton Forum Selection form.</A>\r\n");
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    const std::string ad = ProcessGetRequest(server, "GET /Ad/ HTTP/1.0", "");
    const std::string body = ad.substr(ad.find("\r\n\r\n") + 4);
    ASSERT_EQ(body.rfind("Advertisement number  ", 0), 0u) << body;
    const int n = std::stoi(body.substr(22));
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 99);
    seen.insert(body);
  }
  EXPECT_GT(seen.size(), 50u);  // draws vary
}

TEST_F(Spine, TimeLimitsCountFromTheAccept) {
  struct Case {
    int state;
    int age;
    bool closed;
  };
  const Case cases[] = {
      {StateConnected, 30, false}, {StateConnected, 31, true}, {StateClosing, 31, true},
      {StateListening, 31, true},  {StateConnecting, 31, true}, {StateError, 10, false},
      {StateError, 11, true},      {StateClosed, 1000, false},  {3, 1000, false},
  };
  int slot = 1;
  for (const Case& c : cases) {
    sockets.states[slot] = c.state;
    server.state.ConnectTime[slot] = clock.now - c.age;
    ++slot;
  }
  server.state.RequestBuffer[2] = "partial";
  CheckConnectionTimeouts(server);
  slot = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(sockets.closes[slot], c.closed ? 1 : 0);
    ++slot;
  }
  EXPECT_EQ(server.state.RequestBuffer[2], "");
}

// The peer's close counts the response time and frees the slot at once,
// unless the answer is still going out: its completion frees the slot then.
TEST_F(Spine, PeerCloseCountsTheResponseTimeAndFreesTheSlot) {
  const int early = Connect();
  DataArrival(server, early, "POST /Forum.X HTTP/1.0\r\n");
  clock.now += 7;
  PeerClosed(server, early);
  EXPECT_EQ(server.state.TotalResponseTime, 7);
  EXPECT_EQ(sockets.State(early), StateClosed);
  EXPECT_EQ(server.state.RequestBuffer[early], "");

  const int answered = Connect();
  // The draw may give the slot just freed again: count its closes from here.
  const int closesBefore = sockets.closes[answered];
  DataArrival(server, answered, "GET /Ad/ HTTP/1.0\r\n\r\n");
  ASSERT_EQ(sockets.sent[answered].size(), 1u);
  sockets.sending.insert(answered);
  clock.now += 2;
  PeerClosed(server, answered);
  EXPECT_EQ(server.state.TotalResponseTime, 9);
  EXPECT_EQ(sockets.closes[answered], closesBefore);
  SendComplete(server, answered);
  EXPECT_EQ(sockets.State(answered), StateClosed);

  // A restart cleared the accept time: the close adds nothing, still frees.
  const int old = Connect();
  InitializeServer(server);
  PeerClosed(server, old);
  EXPECT_EQ(server.state.TotalResponseTime, 9);
  EXPECT_EQ(sockets.State(old), StateClosed);
  // A second close event for a free slot changes nothing.
  PeerClosed(server, early);
  EXPECT_EQ(server.state.TotalResponseTime, 9);
}

TEST_F(Spine, SocketErrorFreesTheSlotAndEmptiesItsBuffer) {
  const int slot = Connect();
  DataArrival(server, slot, "POST /x HTTP/1.0\r\n");
  SocketError(server, slot);
  EXPECT_EQ(sockets.State(slot), StateClosed);
  EXPECT_EQ(server.state.RequestBuffer[slot], "");
  // The listener too: closed, and the statistics update listens again.
  SocketError(server, 0);
  EXPECT_EQ(sockets.State(0), StateClosed);
}

}  // namespace
}  // namespace gabbleton::testing
