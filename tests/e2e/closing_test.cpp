// How a connection ends: an answered one at once when nothing is left
// unread, so the server holds no socket for a peer that has what it asked
// for; one whose whole request gets no answer at once, unanswered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "e2e/harness.h"

namespace gabbleton::e2e {
namespace {

// A client that keeps its own side open after the answer.
class OpenClient {
 public:
  // A receive buffer of `window` bytes (0: the system's) makes a slow
  // reader: the server's answer waits in the server's system until read.
  explicit OpenClient(int port, int window = 0) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (window > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~OpenClient() { close(fd_); }
  OpenClient(const OpenClient&) = delete;
  OpenClient& operator=(const OpenClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything up to the server's end of the stream, within 5 seconds.
  std::string ReadToEnd() {
    std::string received;
    for (int i = 0; i < 100; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }
  // Whether the server sent anything or closed within the milliseconds.
  bool AnythingWithin(int milliseconds) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, milliseconds) > 0;
  }
  // Whether the server's socket is gone: bytes sent after the answer are
  // then met by a reset, which fails a later send. A socket still open
  // takes them. Looked at for up to 2 seconds.
  bool ServerSocketGone() {
    for (int i = 0; i < 40; ++i) {
      if (!Send("x")) return true;
      usleep(50 * 1000);
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(Closing, AnAnsweredConnectionWithNothingUnreadEndsAtOnce) {
  ServerProcess server;
  for (const std::string& request :
       {std::string("GET /Ad/ HTTP/1.0\r\n\r\n"), std::string("GET /Gabbleton/ HTTP/1.0\r\n\r\n"),
        PostRequest("/Forum.X", "Forum_ID=0&UserName=Ann&LastRead=0&Message=&User_ID=-1"
                                "&IconURL=&Private=&Time=NEWUSER&SexAge=F%2F30")}) {
    OpenClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(request));
    const std::string answer = client.ReadToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << request;
    EXPECT_NE(BodyOf(answer), "") << request;
    EXPECT_TRUE(client.ServerSocketGone()) << request;
  }
}

// A GET whose header section comes in pieces is answered once it has
// ended, and its slow reader still gets all of a page larger than what its
// system takes at once.
TEST(Closing, AGetInPiecesReachesASlowReaderWhole) {
  ServerOptions options;
  options.files = {{"MAIN1.HTM", std::string(12000, 'h')}};
  ServerProcess server(options);
  for (int round = 0; round < 3; ++round) {
    OpenClient client(server.port(), 2048);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("GET /Gabbleton/ HTTP/1.0\r\nUser-Agent: "));
    EXPECT_FALSE(client.AnythingWithin(100)) << "round " << round;
    ASSERT_TRUE(client.Send("slow\r\n\r\n"));
    usleep(100 * 1000);
    const std::string answer = client.ReadToEnd();
    ASSERT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << "round " << round;
    EXPECT_NE(BodyOf(answer).find("</FORM>"), std::string::npos) << "round " << round;
  }
}

// Whatever the reason a whole request gets no answer (a path or method the
// server does not serve, a form without its fields), the connection ends at
// once instead of holding its slot to the time limit.
TEST(Closing, AWholeRequestWithoutAnAnswerEndsAtOnce) {
  ServerProcess server;
  for (const std::string& request :
       {PostRequest("/Nothing", "a=1&b=2"), PostRequest("/Forum.X", "Forum_ID=0&UserName=Ann"),
        PostRequest("/UserLogin.X", "UserName=Ann&Sex=F"), std::string("PUT /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"),
        std::string("HEAD / HTTP/1.0\r\nContent-Length: 1\r\n\r\nz")}) {
    SCOPED_TRACE(request);
    OpenClient client(server.port());
    ASSERT_TRUE(client.connected());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.ReadToEnd(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
}

}  // namespace
}  // namespace gabbleton::e2e
