// The serving slots under real traffic: clients that give up early, half-
// closes, one address's share of the slots, and sockets left lingering by
// clients that never close.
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
  options.forums = lines;
  return options;
}

bool IsAdvertisement(const std::string& answer) {
  return answer.find("Advertisement number") != std::string::npos;
}

// Clients that connect, send part of a request and close leave no slot
// taken: an ordinary visitor right after them is answered at once, long
// before any slot would give way or time out.
TEST(Slots, ClientsThatGiveUpEarlyFreeTheirSlotsAtOnce) {
  ServerProcess server(WithSettings("RequestGrace=60\r\nMaxPerAddress=0\r\n"));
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

// Every slot taken by clients that never finish their request: the next
// connection is served once the longest-waiting one has had its grace, and
// that one is closed without an answer.
TEST(Slots, TheHundredthConnectionIsServedOnceTheOldestIdleOneHadItsGrace) {
  ServerProcess server(WithSettings("MaxPerAddress=0\r\n"));
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 99; ++i) held.push_back(std::make_unique<Client>(server.port()));
  held.back()->Send("HEAD / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(held.back()->ReadFor(milliseconds(500)), "");

  const auto start = std::chrono::steady_clock::now();
  Client waiting(server.port());
  waiting.Send("GET /Ad/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(waiting.ReadFor(milliseconds(1000)), "");
  EXPECT_TRUE(IsAdvertisement(waiting.ReadAll(seconds(5))));
  // The grace is 2 seconds from the held ones' accept, counted in whole seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));

  int closed = 0;
  for (auto& client : held) {
    if (client->ClosedByServer(milliseconds(20))) ++closed;
  }
  EXPECT_EQ(closed, 1);
}

// One address holds at most MaxPerAddress slots; a connection beyond that is
// closed at once without an answer, while other addresses are served.
TEST(Slots, OneAddressHoldsAtMostItsShare) {
  ServerProcess server(WithSettings("MaxPerAddress=3\r\nRequestGrace=60\r\n"));
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Dial(server.port(), "127.0.0.2"));
    SendAll(held.back(), "POST /Forum.X HTTP/1.0\r\n");
  }
  const int extra = Dial(server.port(), "127.0.0.2");
  ASSERT_GE(extra, 0);
  SendAll(extra, "GET /Ad/ HTTP/1.0\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadUntilClose(extra, seconds(5)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  close(extra);

  EXPECT_TRUE(VisitOnce(server.port(), "/Ad/", "127.0.0.3").answered);
  // A slot given back makes room for the address again.
  close(held.front());
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(VisitOnce(server.port(), "/Ad/", "127.0.0.2").answered);
  for (std::size_t i = 1; i < held.size(); ++i) close(held[i]);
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
