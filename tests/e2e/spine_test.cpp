// The server spine from outside: the real binary, raw HTTP over 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <regex>

#include "e2e/harness.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;

// Splits a framed answer into its header section (with the empty line) and body.
std::pair<std::string, std::string> SplitFramed(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return {answer, ""};
  return {answer.substr(0, end + 4), answer.substr(end + 4)};
}

const std::regex PrefixPattern(
    "HTTP/1\\.0 200 OK\r\n"
    "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun) \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT -0600\r\n"
    "Server: Gabbleton v\\.1\\.0\\.1\r\n"
    "Content-Type: text/html\r\n"
    "Pragma: no-cache\r\n"
    "Content-Length: (\\d+)\r\n\r\n");

class SpineTest : public ::testing::Test {
 protected:
  ServerProcess server;
};

TEST_F(SpineTest, AdvertisementIsFramedAndTheConnectionClosed) {
  std::string firstDate;
  for (int i = 0; i < 2; ++i) {
    Client client(server.port());
    client.Send("GET /Ad/ HTTP/1.0\r\n\r\n");
    const std::string answer = client.ReadAll();
    const auto [head, body] = SplitFramed(answer);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(head, match, PrefixPattern)) << head;
    EXPECT_EQ(std::stoul(match[3]), body.size());
    EXPECT_TRUE(std::regex_match(body, std::regex("Advertisement number  \\d{1,2}\r\n"))) << body;
    // Every answer carries the date of the initialization.
    const std::string date = head.substr(head.find("Date:"), head.find("\r\nServer") - head.find("Date:"));
    if (i == 0) firstDate = date;
    EXPECT_EQ(date, firstDate);
    EXPECT_TRUE(client.ClosedByServer(milliseconds(2000)));
  }
}

TEST_F(SpineTest, OtherPathsGetThePointerPage) {
  for (const std::string path : {"/", "/gabbleton/", "/Stats/?x=1", "/nowhere"}) {
    const auto [head, body] = SplitFramed(Exchange(server.port(), "GET " + path + " HTTP/1.0\r\n\r\n"));
    SCOPED_TRACE(path);
    EXPECT_TRUE(std::regex_match(head, PrefixPattern)) << head;
    EXPECT_TRUE(std::regex_match(
        body, std::regex("Please use the <A HREF=\"http://[0-9.]+:" + std::to_string(server.port()) +
                         "/Gabbleton/\">Gabbleton Forum Selection form\\.</A>\r\n")))
        << body;
  }
}

TEST_F(SpineTest, WholeRequestsThatGetNoAnswerAreClosedAtOnce) {
  const std::vector<std::string> requests = {
      "HEAD / HTTP/1.0\r\n\r\n",
      PostRequest("/Elsewhere.X", "a=1&b=2"),
      "PUT /x HTTP/1.0\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    Client client(server.port());
    client.Send(request);
    EXPECT_EQ(client.ReadAll(milliseconds(3000)), "");
    EXPECT_TRUE(client.ClosedByServer(milliseconds(100)));
  }
}

TEST_F(SpineTest, RequestsThatNeverCompleteWaitUnanswered) {
  const std::vector<std::string> requests = {
      // A GET is whole once its header section has ended.
      "GET ",
      "GET /Ad/",
      "GET /Ad/ HTTP/1.0\r\n",
      // A length of 0, below 0 or not a number never completes a request.
      "POST /Forum.X HTTP/1.0\r\nContent-Length: -5\r\n\r\nabc",
      "POST /Forum.X HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
      "POST /Forum.X HTTP/1.0\r\nContent-Length: 10\r\n\r\nonly9char",
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const std::string& request : requests) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->Send(request);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    EXPECT_EQ(clients[i]->ReadFor(milliseconds(i == 0 ? 1000 : 100)), "");
    EXPECT_FALSE(clients[i]->ClosedByServer(milliseconds(10)));
  }
}

TEST_F(SpineTest, MalformedRequestsAreClosedWithoutAnswer) {
  const std::vector<std::string> requests = {
      "GET\r\n\r\n",                                       // no blank after the method
      "GET /Ad/\r\n\r\n",                                   // no blank after the path
      "NOBLANK\r\nContent-Length:1\r\n\r\nZ",              // no blank at all
      "POST /x\r\nContent-Length:3\r\n\r\nabc",             // POST path without a closing blank
      "POST /Forum.X HTTP/1.0\r\nContent-Length: 100000\r\n\r\n",  // longer than any request may be
      "POST /Forum.X HTTP/1.0\r\nX: " + std::string(40000, 'a'),   // header section too long
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 60));
    Client client(server.port());
    client.Send(request);
    EXPECT_EQ(client.ReadAll(milliseconds(3000)), "");
    EXPECT_TRUE(client.ClosedByServer(milliseconds(100)));
  }
}

TEST_F(SpineTest, PostCompletesWithItsBodyWithOrWithoutTwoMore) {
  // Each of these completes; its path has no closing blank, so completing
  // shows as an immediate close (an incomplete one would stay open).
  for (const std::string tail : {"", "\r\n"}) {
    for (const std::string header : {"Content-Length:3", "content-length:3", "CONTENT-LENGTH:\t3"}) {
      SCOPED_TRACE(header + " tail " + std::to_string(tail.size()));
      Client client(server.port());
      client.Send("POST /x\r\n" + header + "\r\n\r\nab");
      EXPECT_FALSE(client.ClosedByServer(milliseconds(300)));
      client.Send("c" + tail);
      EXPECT_TRUE(client.ClosedByServer(milliseconds(3000)));
    }
  }
}

TEST(Spine, ServerShutdownRefusesNewConnectionsUntilToggledBack) {
  ServerProcess server;
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitForStderr("new connections are refused", milliseconds(3000)));
  EXPECT_EQ(Exchange(server.port(), "GET /Ad/ HTTP/1.0\r\n\r\n"), "");
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitForStderr("accepting connections", milliseconds(3000)));
  EXPECT_NE(Exchange(server.port(), "GET /Ad/ HTTP/1.0\r\n\r\n").find("Advertisement"),
            std::string::npos);
}

TEST(Spine, SettingsAreSavedOnSignal) {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  ServerProcess server(options);
  std::filesystem::remove(server.dir() / "Gabbleton.INI");
  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitForStderr("settings saved", milliseconds(3000)));
  std::ifstream in(server.dir() / "Gabbleton.INI", std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find("PortNumber=" + std::to_string(server.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(saved.find("[Forums]\r\nForum#001=Chess\r\n"), std::string::npos);
}

}  // namespace
}  // namespace gabbleton::e2e
