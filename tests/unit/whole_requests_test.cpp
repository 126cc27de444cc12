// Slots for whole requests, the core's side: a connection is admitted or
// refused when it is taken from the listener, takes a slot once its request
// is whole, counts its time from the accept, and frees its slot at once when
// its request gets no answer.
#include <gtest/gtest.h>

#include <string>

#include "app/banned.h"
#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

using WholeRequests = ServerFixture;

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RequestIntake, AGetIsWholeOnlyOnceItsHeaderSectionHasEnded) {
  struct Case {
    std::string buffer;
    Intake intake;
    std::size_t length;  // for Complete
  };
  const std::string get = "GET /Gabbleton/ HTTP/1.0\r\nUser-Agent: x\r\n\r\n";
  const std::string post = Post("/Forum.X", "1234567890");
  const Case cases[] = {
      {"GET", Intake::Incomplete, 0},
      {"GET ", Intake::Incomplete, 0},
      {"GET /Gabbleton/", Intake::Incomplete, 0},
      {"GET /Ad/ HTTP/1.0\r\n", Intake::Incomplete, 0},
      {get.substr(0, get.size() - 1), Intake::Incomplete, 0},
      {get, Intake::Complete, get.size()},
      {get + "more", Intake::Complete, get.size()},
      {"GET /Ad/\r\n\r\n", Intake::Complete, 12},  // whole, and refused by the routing
      {"GET /x HTTP/1.0\r\nX: " + std::string(32800, 'a'), Intake::Refused, 0},
      {"GET /x HTTP/1.0\r\nX: " + std::string(32800, 'a') + "\r\n\r\n", Intake::Refused, 0},
      {"GET /x HTTP/1.0\r\nX: " + std::string(32000, 'a') + "\r\n\r\n", Intake::Complete, 32024},
      // Anything else as the completeness rules take it.
      {post.substr(0, post.size() - 1), Intake::Incomplete, 0},
      {post + "\r\n", Intake::Complete, post.size()},
      // Without a body, any other method is whole at its header's end (and
      // then closed unanswered).
      {"PUT /x HTTP/1.0\r\n", Intake::Incomplete, 0},
      {"PUT /x HTTP/1.0\r\n\r\n", Intake::Complete, 19},
      {"HEAD / HTTP/1.0\r\n\r\n", Intake::Complete, 19},
      {"HEAD /x HTTP/1.0\r\nContent-Length: 1\r\n\r\nz", Intake::Complete, 40},
      {"POST /x HTTP/1.0\r\nContent-Length: 100000\r\n\r\n", Intake::Refused, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer.substr(0, 60));
    const IntakeResult result = TestRequestWhole(c.buffer);
    EXPECT_EQ(result.intake, c.intake);
    if (c.intake == Intake::Complete) {
      EXPECT_EQ(result.requestLength, c.length);
    }
  }
}

// A request the routes leave unanswered frees its slot within the handler;
// one that is answered keeps its slot until its answer has gone out.
TEST_F(WholeRequests, ARequestThatGetsNoAnswerFreesItsSlotAtOnce) {
  struct Case {
    std::string request;
    bool conversation;
    bool answered;
  };
  const std::string fullLogin = Post("/UserLogin.X", "UserName=Ann&Sex=F&Age=30");
  const Case cases[] = {
      {Post("/Nothing", "a=1"), false, false},
      {Post("/Elsewhere.X", "a=1&b=2"), false, false},
      {"PUT /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", false, false},
      {"HEAD / HTTP/1.0\r\nContent-Length: 1\r\n\r\nz", false, false},
      {Post("/Forum.X", "Forum_ID=0&UserName=Ann"), false, false},
      {Post("/Forum.X", "Forum_ID=0&UserName=Ann"), true, false},
      {Post("/UserLogin.X", "UserName=Ann&Sex=F"), false, false},
      {"GET /Ad/ HTTP/1.0\r\n\r\n", false, true},
      {fullLogin, false, true},
      {fullLogin, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request + (c.conversation ? " (conversation)" : ""));
    server.settings.Conversation = c.conversation ? "1" : "";
    const int slot = Connect();
    const int closesBefore = sockets.closes[slot];
    const std::size_t sentBefore = sockets.sent[slot].size();
    DataArrival(server, slot, c.request);
    EXPECT_EQ(sockets.sent[slot].size(), sentBefore + (c.answered ? 1 : 0));
    EXPECT_EQ(sockets.closes[slot], closesBefore + (c.answered ? 0 : 1));
    EXPECT_EQ(sockets.State(slot) == StateClosed, !c.answered);
    if (!c.answered) {
      EXPECT_EQ(server.state.RequestBuffer[slot], "");
    }
    SendComplete(server, slot);
    ASSERT_EQ(sockets.State(slot), StateClosed);
  }
  // Every one of them was a connection.
  EXPECT_EQ(server.state.TotalConnections, static_cast<int>(std::size(cases)));
}

// The time limit and the response time count from the accept, however long
// the connection waited outside the slots for its request.
TEST_F(WholeRequests, TimeCountsFromTheAcceptNotFromTheSlot) {
  sockets.requestWaited = 20;
  const int slot = Connect();
  EXPECT_EQ(server.state.ConnectTime[slot], clock.now - 20);
  clock.now += 10;
  CheckConnectionTimeouts(server);
  EXPECT_EQ(sockets.State(slot), StateConnected);
  clock.now += 1;
  CheckConnectionTimeouts(server);
  EXPECT_EQ(sockets.State(slot), StateClosed);

  sockets.requestWaited = 4;
  const int closed = Connect();
  clock.now += 3;
  PeerClosed(server, closed);
  EXPECT_EQ(server.state.TotalResponseTime, 7);
}

// One address holds at most MaxPerAddress connections, on slots and waiting
// for their requests together. A connection beyond that is told so and
// counted nowhere; trusted proxies are exempt.
TEST_F(WholeRequests, AnAddressHoldsItsShareOfConnectionsWaitingOnesIncluded) {
  struct Case {
    std::string maxPerAddress;
    std::string trustedProxy;
    int slots;    // slots the address holds
    int waiting;  // its connections waiting outside the slots
    bool refused;
  };
  const Case cases[] = {
      {"", "", 0, 31, false},
      {"", "", 0, 32, true},
      {"", "", 20, 12, true},
      {"", "", 20, 11, false},
      {"3", "", 1, 2, true},
      {"3", "", 2, 0, false},
      {"3", "", 3, 0, true},
      {"0", "", 50, 100, false},
      {"abc", "", 50, 100, false},
      {"3", "10.1.1.1, 203.0.113.9", 3, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("MaxPerAddress=" + c.maxPerAddress + " TrustedProxy=" + c.trustedProxy + " slots " +
                 std::to_string(c.slots) + " waiting " + std::to_string(c.waiting));
    FakeSockets fresh;
    sockets.states = fresh.states;
    sockets.addresses.clear();
    sockets.turnedAway.clear();
    sockets.refused = 0;
    server.settings.MaxPerAddress = c.maxPerAddress;
    server.settings.TrustedProxy = c.trustedProxy;
    sockets.requestAddress = "203.0.113.9";
    for (int i = 0; i < c.slots; ++i) Connect();
    // Others' connections do not count against it.
    sockets.requestAddress = "198.51.100.7";
    for (int i = 0; i < 5; ++i) Connect();
    sockets.waiting = {{"203.0.113.9", c.waiting}, {"198.51.100.7", 40}};
    const int counted = server.state.TotalConnections;

    sockets.requestAddress = "203.0.113.9";
    EXPECT_EQ(AdmitConnection(server), !c.refused);
    EXPECT_EQ(sockets.turnedAway.size(), c.refused ? 1u : 0u);
    EXPECT_EQ(sockets.refused, 0);
    EXPECT_EQ(server.state.TotalConnections, counted);
    // Once admitted, taking its slot is not refused for the share.
    if (!c.refused) {
      sockets.waiting["203.0.113.9"] += 1;
      Connect();
      EXPECT_EQ(sockets.turnedAway.size(), 0u);
    }
    // Another address is admitted all the same.
    sockets.requestAddress = "192.0.2.1";
    EXPECT_TRUE(AdmitConnection(server));
  }
}

TEST_F(WholeRequests, TheRefusalForTheShareSaysSoInAFramedAnswer) {
  for (const std::string charset : {"", "utf-8"}) {
    SCOPED_TRACE("Charset=" + charset);
    server.settings.Charset = charset;
    InitializeServer(server);
    server.settings.MaxPerAddress = "1";
    sockets.turnedAway.clear();
    sockets.requestAddress = "203.0.113.9";
    sockets.waiting = {{"203.0.113.9", 1}};
    ASSERT_FALSE(AdmitConnection(server));
    ASSERT_EQ(sockets.turnedAway.size(), 1u);
    const std::string& answer = sockets.turnedAway[0];
    const std::string body =
        "<p>Too many connections from your address. Please try again in a few seconds.</p>\r\n";
    const std::string type = charset.empty() ? "text/html" : "text/html; charset=" + charset;
    EXPECT_EQ(answer.rfind("HTTP/1.0 503 Service Unavailable\r\nRetry-After: 5\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: " + type + "\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, body.size());
    EXPECT_EQ(answer.find(" 200 OK"), std::string::npos);
  }
}

// Server Shutdown closes unanswered and banned addresses are turned away
// with a 403 page, both uncounted, at the accept and again when a waiting
// request asks for its slot.
TEST_F(WholeRequests, ShutdownClosesUnansweredAndBansAreTurnedAway) {
  struct Case {
    bool shutdown;
    bool banned;
  };
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.shutdown ? "shutdown" : "banned");
    panel.shutdown = c.shutdown;
    server.settings.Banned = c.banned ? std::vector<std::string>{"203.0.113.9"} : std::vector<std::string>{};
    sockets.refused = 0;
    sockets.turnedAway.clear();
    sockets.requestAddress = "203.0.113.9";
    EXPECT_FALSE(AdmitConnection(server));
    EXPECT_TRUE(ConnectionRequest(server));
    EXPECT_EQ(sockets.refused, c.shutdown ? 2 : 0);
    EXPECT_EQ(sockets.turnedAway,
              c.banned ? std::vector<std::string>(2, BannedAnswer(server)) : std::vector<std::string>{});
    EXPECT_TRUE(sockets.accepted.empty());
    EXPECT_EQ(server.state.TotalConnections, 0);
  }
  panel.shutdown = false;
  sockets.requestAddress = "192.0.2.1";
  EXPECT_TRUE(AdmitConnection(server));
  Connect();
}

}  // namespace
}  // namespace gabbleton::testing
