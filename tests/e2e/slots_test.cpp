// The serving slots under real traffic: slots only for whole requests
// (requests in pieces, silent clients, requests that get no answer),
// clients that give up early, half-closes, one address's share and what a
// refused connection is told, and sockets left lingering by clients that
// never close.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <thread>

#include "e2e/raw_clients.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Settings keys are read wherever they stand in the file, so extra keys can
// follow the forum lines.
ServerOptions WithSettings(const std::string& lines) {
  ServerOptions options;
  options.settings = lines;
  return options;
}

bool IsAdvertisement(const std::string& answer) {
  return answer.find("Advertisement number") != std::string::npos;
}

// Whether the server has neither sent anything on the connection nor closed
// it within the time.
bool StillWaiting(int fd, milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) == 0;
}

std::vector<std::string> Sources(int first, int last) {
  std::vector<std::string> sources;
  for (int a = first; a <= last; ++a) sources.push_back("127.0.0." + std::to_string(a));
  return sources;
}

// Clients that connect, send part of a request and close leave nothing
// behind: an ordinary visitor right after them is answered at once.
TEST(Slots, ClientsThatGiveUpEarlyFreeTheirSlotsAtOnce) {
  ServerProcess server(WithSettings("MaxPerAddress=0\r\n"));
  for (int i = 0; i < 150; ++i) {
    const int fd = Dial(server.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, i % 2 ? "POST /Forum.X HTTP/1.0\r\nContent-Le" : "P");
    close(fd);
  }
  const Visit visit = VisitOnce(server.port());
  EXPECT_TRUE(visit.answered);
  EXPECT_LT(visit.took, seconds(5));
}

// A client that sends its whole request and then shuts down its sending
// side still gets the whole answer.
TEST(Slots, AHalfClosedClientStillGetsItsAnswer) {
  ServerProcess server;
  const std::string body = "UserName=Ann&Sex=F&Age=30";
  for (const std::string& request : {std::string("GET /Ad/ HTTP/1.0\r\n\r\n"),
                                    PostRequest("/UserLogin.X", body)}) {
    SCOPED_TRACE(request.substr(0, 20));
    const int fd = Dial(server.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, request);
    shutdown(fd, SHUT_WR);
    const std::string answer = ReadUntilClose(fd, seconds(5));
    close(fd);
    ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos) << answer;
    const auto length = std::stoul(answer.substr(answer.find("Content-Length: ") + 16));
    EXPECT_EQ(BodyOf(answer).size(), length);
  }
}

// A request takes a slot once it is whole: a GET once its header section
// has ended, however it was split, a POST once its body is there. Until
// then nothing is answered and nothing closed.
TEST(Slots, RequestsInPiecesAreAnsweredOnceWhole) {
  ServerProcess server;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    milliseconds pause;
    const char* answerHolds;
  };
  const std::string login = PostRequest("/UserLogin.X", "UserName=Ann&Sex=F&Age=30");
  const std::string ad = "GET /Ad/ HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::string> bytes;
  for (const char c : ad) bytes.emplace_back(1, c);
  const Case cases[] = {
      {"split before the blank after the path", {"GET /Gabbleton/", " HTTP/1.0\r\n\r\n"}, milliseconds(300),
       "<FORM"},
      {"split before the empty line", {"GET /Ad/ HTTP/1.0\r\nUser-Agent: x\r\n", "\r\n"}, milliseconds(300),
       "Advertisement number"},
      {"a byte at a time", bytes, milliseconds(10), "Advertisement number"},
      {"a POST split in its body", {login.substr(0, login.size() - 4), login.substr(login.size() - 4)},
       milliseconds(300), "F/30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Dial(server.port());
    ASSERT_GE(fd, 0);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));  // each piece a segment of its own
    for (std::size_t i = 0; i + 1 < c.pieces.size(); ++i) {
      ASSERT_TRUE(SendAll(fd, c.pieces[i]));
      ASSERT_TRUE(StillWaiting(fd, c.pause)) << "after piece " << i;
    }
    ASSERT_TRUE(SendAll(fd, c.pieces.back()));
    const std::string answer = ReadUntilClose(fd, seconds(5));
    close(fd);
    EXPECT_TRUE(IsWholeAnswer(answer)) << answer;
    EXPECT_NE(answer.find(c.answerHolds), std::string::npos) << answer;
  }
}

// Whole requests that get no answer are closed at once, their slots free:
// 200 of them from clients that keep their side open, more than there are
// slots, leave a visitor answered at once, and each is closed unanswered.
TEST(Slots, WholeRequestsWithoutAnAnswerFreeTheirSlots) {
  ServerProcess server;
  const std::string requests[] = {
      PostRequest("/Nothing", "a=1&b=2"),
      PostRequest("/Forum.X", "Forum_ID=0&UserName=Ann"),
      "PUT /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
  };
  // From 8 addresses, so that none is ever refused for its share.
  const std::vector<std::string> sources = Sources(2, 9);
  std::vector<int> held;
  for (int i = 0; i < 200; ++i) {
    const int fd = Dial(server.port(), sources[static_cast<std::size_t>(i) % sources.size()]);
    ASSERT_GE(fd, 0);
    SendAll(fd, requests[i % 3]);
    held.push_back(fd);
  }
  const Visit visit = VisitOnce(server.port());
  EXPECT_TRUE(visit.answered);
  EXPECT_LT(visit.took, seconds(1));
  int closedUnanswered = 0;
  for (const int fd : held) {
    if (ReadUntilClose(fd, seconds(2)).empty() && !StillWaiting(fd, milliseconds(0))) ++closedUnanswered;
    close(fd);
  }
  EXPECT_EQ(closedUnanswered, 200);
}

// Connections that send nothing cost the server a descriptor, not a slot:
// 150 of them (from 5 addresses, each within its share) leave a visitor
// answered at once, and each still gets its answer once it sends a request.
TEST(Slots, SilentConnectionsTakeNoSlot) {
  ServerProcess server;
  const std::vector<std::string> sources = Sources(2, 6);
  std::vector<int> silent;
  for (int i = 0; i < 150; ++i) {
    const int fd = Dial(server.port(), sources[static_cast<std::size_t>(i) % sources.size()]);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(300));
  for (int i = 0; i < 5; ++i) {
    const Visit visit = VisitOnce(server.port());
    EXPECT_TRUE(visit.answered);
    EXPECT_LT(visit.took, seconds(1));
  }
  int waiting = 0;
  for (const int fd : silent) {
    if (StillWaiting(fd, milliseconds(0))) ++waiting;
  }
  EXPECT_EQ(waiting, 150);
  int answered = 0;
  for (std::size_t i = 0; i < silent.size(); i += 10) {
    SendAll(silent[i], "GET /Ad/ HTTP/1.0\r\n\r\n");
    if (IsAdvertisement(ReadUntilClose(silent[i], seconds(5)))) ++answered;
  }
  EXPECT_EQ(answered, 15);
  for (const int fd : silent) close(fd);
}

// A connection whose request never arrives whole is closed unanswered once
// it has had as long as a slot's time limit, counted from its accept.
TEST(Slots, AWaitingConnectionIsClosedAtTheTimeLimit) {
  ServerProcess server;
  const auto start = std::chrono::steady_clock::now();
  const int silent = Dial(server.port());
  const int trickling = Dial(server.port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(trickling, 0);
  for (int i = 0; i < 5; ++i) {
    SendAll(trickling, i == 0 ? "GET /Ad/ HTTP/1.0\r\n" : "X: 1\r\n");
    std::this_thread::sleep_for(seconds(5));
  }
  EXPECT_TRUE(StillWaiting(silent, milliseconds(0)));
  EXPECT_TRUE(StillWaiting(trickling, milliseconds(0)));
  EXPECT_EQ(ReadUntilClose(silent, seconds(15)), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(StillWaiting(silent, milliseconds(0)));
  EXPECT_GE(waited, seconds(30));
  EXPECT_LT(waited, seconds(38));
  // Accepted with the silent one, it is closed by the same look or the next.
  EXPECT_EQ(ReadUntilClose(trickling, seconds(6)), "");
  EXPECT_FALSE(StillWaiting(trickling, milliseconds(0)));
  close(silent);
  close(trickling);
}

// One address holds at most MaxPerAddress connections, waiting ones
// included. A connection beyond that is told so in a short answer and
// closed at once, while other addresses are served.
TEST(Slots, OneAddressHoldsAtMostItsShare) {
  ServerProcess server(WithSettings("MaxPerAddress=3\r\n"));
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Dial(server.port(), "127.0.0.2"));
    SendAll(held.back(), i == 0 ? "" : "POST /Forum.X HTTP/1.0\r\n");
  }
  std::this_thread::sleep_for(milliseconds(100));
  const int extra = Dial(server.port(), "127.0.0.2");
  ASSERT_GE(extra, 0);
  SendAll(extra, "GET /Ad/ HTTP/1.0\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  const std::string refusal = ReadUntilClose(extra, seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
  close(extra);
  EXPECT_EQ(refusal.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("\r\nRetry-After: 5\r\n"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << refusal;
  EXPECT_TRUE(IsWholeAnswer(refusal)) << refusal;
  EXPECT_NE(BodyOf(refusal).find("Too many connections from your address"), std::string::npos);

  EXPECT_TRUE(VisitOnce(server.port(), "/Ad/", "127.0.0.3").answered);
  // A connection given back makes room for the address again.
  close(held.front());
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(VisitOnce(server.port(), "/Ad/", "127.0.0.2").answered);
  for (std::size_t i = 1; i < held.size(); ++i) close(held[i]);
}

// A burst of connections beyond the share gets at most 5 such answers a
// second; the rest are closed unanswered, every one at once.
TEST(Slots, RefusalAnswersAreBoundedPerAddress) {
  ServerProcess server(WithSettings("MaxPerAddress=2\r\n"));
  std::vector<int> held = {Dial(server.port(), "127.0.0.2"), Dial(server.port(), "127.0.0.2")};
  std::this_thread::sleep_for(milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> burst;
  for (int i = 0; i < 12; ++i) burst.push_back(Dial(server.port(), "127.0.0.2"));
  int refusals = 0;
  int bare = 0;
  for (const int fd : burst) {
    const std::string answer = ReadUntilClose(fd, seconds(3));
    if (answer.rfind("HTTP/1.0 503 ", 0) == 0 && IsWholeAnswer(answer)) ++refusals;
    if (answer.empty()) ++bare;
    close(fd);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
  EXPECT_EQ(refusals, 5);
  EXPECT_EQ(bare, 7);
  // A second later the address is told again.
  std::this_thread::sleep_for(milliseconds(1100));
  const int later = Dial(server.port(), "127.0.0.2");
  EXPECT_EQ(ReadUntilClose(later, seconds(3)).rfind("HTTP/1.0 503 ", 0), 0u);
  close(later);
  for (const int fd : held) close(fd);
}

// Clients that send a GET and then neither read nor close leave their
// sockets lingering after the answer. With the descriptors of a default
// Linux account (1,024), 1,100 of them must not crowd out the visitors.
TEST(Slots, ClientsThatNeverCloseDoNotCrowdOutVisitors) {
  RaiseDescriptorLimit(4096);
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  ASSERT_GE(own.rlim_cur, 1400u) << "this test needs 1,400 descriptors";
  // The server inherits a soft limit of 1,024.
  rlimit narrow = own;
  narrow.rlim_cur = 1024;
  setrlimit(RLIMIT_NOFILE, &narrow);
  std::unique_ptr<ServerProcess> server;
  try {
    server = std::make_unique<ServerProcess>();
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &own);
    throw;
  }
  setrlimit(RLIMIT_NOFILE, &own);
  const pid_t pid = ServerPid(*server);
  ASSERT_GT(pid, 0);

  std::vector<int> idle;
  int visitors = 0;
  int answered = 0;
  int mostDescriptors = 0;
  const auto end = std::chrono::steady_clock::now() + seconds(60);
  for (int i = 0; i < 1100 && std::chrono::steady_clock::now() < end; ++i) {
    const int fd = Dial(server->port());
    if (fd >= 0) {
      SendAll(fd, "GET /Ad/ HTTP/1.0\r\n\r\n");
      idle.push_back(fd);
    }
    if (i % 20 == 19) {
      ++visitors;
      if (VisitOnce(server->port()).answered) ++answered;
      mostDescriptors = std::max(mostDescriptors, OpenDescriptors(pid));
    }
  }
  for (int i = 0; i < 10; ++i) {
    ++visitors;
    if (VisitOnce(server->port()).answered) ++answered;
  }
  EXPECT_EQ(idle.size(), 1100u);
  EXPECT_EQ(answered, visitors);
  EXPECT_LT(mostDescriptors, 1024);
  std::cout << "[ figures  ] " << answered << " of " << visitors << " visitors answered; at most "
            << mostDescriptors << " descriptors open\n";
  for (const int fd : idle) close(fd);
}

}  // namespace
}  // namespace gabbleton::e2e
