// Where the server listens (ListenAddress, IPv4 and IPv6) and how it treats
// visitors' addresses there: shown, logged and banned alike in both
// families, banned visitors told so in a 403 page at a bounded rate, and
// the forms `gabbleton ctl ban` reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/raw_clients.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* AdRequest = "GET /Ad/ HTTP/1.0\r\n\r\n";

// A connection to `to`, an IPv4 or IPv6 address, from `from` (empty: the
// system's choice); -1 when nobody accepts it there.
int DialTo(const std::string& to, int port, const std::string& from = "") {
  const bool six = to.find(':') != std::string::npos;
  sockaddr_storage remote{};
  sockaddr_storage local{};
  socklen_t length = 0;
  const auto fill = [&](sockaddr_storage& address, const std::string& text, int portNumber) {
    if (six) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<std::uint16_t>(portNumber));
      length = sizeof(sockaddr_in6);
      return inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1;
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(portNumber));
    length = sizeof(sockaddr_in);
    return inet_pton(AF_INET, text.c_str(), &in4->sin_addr) == 1;
  };
  const int fd = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const bool ok = fill(remote, to, port) &&
                  (from.empty() || (fill(local, from, 0) &&
                                    bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0)) &&
                  connect(fd, reinterpret_cast<sockaddr*>(&remote), length) == 0;
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request to `to` from `from`; the answer up to the server's close, or
// "<refused>" when the connection was not accepted.
std::string ExchangeAt(const std::string& to, int port, const std::string& request,
                       const std::string& from = "") {
  const int fd = DialTo(to, port, from);
  if (fd < 0) return "<refused>";
  SendAll(fd, request);
  std::string answer = ReadUntilClose(fd, milliseconds(5000));
  close(fd);
  return answer;
}

// Whether this machine has an IPv6 loopback to test with.
bool HasIPv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

ServerOptions Listening(const std::string& addresses, const std::string& banned = "") {
  ServerOptions options;
  options.settings = "ListenAddress=" + addresses + "\r\n";
  if (!banned.empty()) options.forums = "[Banned]\r\n" + banned;
  return options;
}

std::string Served(const std::string& answer) {
  return answer.starts_with("HTTP/1.0 200 OK\r\n") && IsWholeAnswer(answer) ? "served" : answer;
}

TEST(ListenAddress, ByDefaultEveryIPv4AddressIsServed) {
  ServerProcess server;
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Served(ExchangeAt(address, server.port(), AdRequest)), "served");
  }
}

TEST(ListenAddress, OnlyTheNamedAddressesAreServed) {
  struct Case {
    std::string setting;
    std::vector<std::string> served;
    std::vector<std::string> refused;
    std::string linkHost;  // where the pointer page leads
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2"}, "127.0.0.1"},
      {" 127.0.0.3 ,127.0.0.4", {"127.0.0.3", "127.0.0.4"}, {"127.0.0.1", "127.0.0.2"}, "127.0.0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ServerProcess server(Listening(c.setting));
    for (const std::string& address : c.served) {
      EXPECT_EQ(Served(ExchangeAt(address, server.port(), AdRequest)), "served") << address;
    }
    for (const std::string& address : c.refused) {
      EXPECT_EQ(DialTo(address, server.port()), -1) << address;
    }
    const std::string pointer = ExchangeAt(c.served.front(), server.port(), "GET /x HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(Contains(pointer, "<A HREF=\"http://" + c.linkHost + ":" +
                                      std::to_string(server.port()) + "/Gabbleton/\">"))
        << pointer;
  }
}

TEST(ListenAddress, AnIPv6VisitorIsServedShownAndLoggedByItsAddress) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ServerOptions options = Listening("::1");
  options.logSettings = "0";
  ServerProcess server(options);
  EXPECT_EQ(DialTo("127.0.0.1", server.port()), -1);
  EXPECT_EQ(Served(ExchangeAt("::1", server.port(), AdRequest)), "served");
  const std::string pointer = ExchangeAt("::1", server.port(), "GET /x HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(Contains(pointer, "http://[::1]:" + std::to_string(server.port()) + "/Gabbleton/"))
      << pointer;

  ExchangeAt("::1", server.port(), PostRequest("/Forum.X", ChatBody("Ann", "0", "", "-1", "NEWUSER")));
  const std::string page = BodyOf(
      ExchangeAt("::1", server.port(), PostRequest("/Forum.X", ChatBody("Ann", "2", "hi", "1", NowTextAgo(0)))));
  EXPECT_TRUE(Contains(page, "<I>Ann [::1]</I>")) << page;
  const std::string log = FileText(server.dir() / "GabbletonFull.LOG");
  EXPECT_TRUE(Contains(log, "\"::1\",\"::1\",\" 0\",\"Ann\"\r\n")) << log;
}

// An IPv6 address holds its share of connections as an IPv4 one does.
TEST(ListenAddress, AnIPv6AddressHoldsItsShareOfConnections) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ServerOptions options = Listening("::1");
  options.settings += "MaxPerAddress=2\r\n";
  ServerProcess server(options);
  // Two connections that send nothing hold the address's share.
  const int first = DialTo("::1", server.port());
  const int second = DialTo("::1", server.port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const std::string third = ExchangeAt("::1", server.port(), AdRequest);
  EXPECT_TRUE(third.starts_with("HTTP/1.0 503 Service Unavailable\r\n")) << third;
  close(first);
  close(second);
}

// "::" takes both families; an IPv4 visitor then arrives as an IPv4-mapped
// IPv6 peer and must still be the IPv4 address it is, for bans and pages.
TEST(ListenAddress, TheIPv6WildcardServesBothFamiliesAndKnowsIPv4VisitorsAsIPv4) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ServerProcess server(Listening("::", "Address=127.0.0.5\r\n"));
  EXPECT_EQ(Served(ExchangeAt("127.0.0.1", server.port(), AdRequest)), "served");
  EXPECT_EQ(Served(ExchangeAt("::1", server.port(), AdRequest)), "served");
  EXPECT_TRUE(ExchangeAt("127.0.0.1", server.port(), AdRequest, "127.0.0.5")
                  .starts_with("HTTP/1.0 403 Forbidden\r\n"));

  const std::string entered = BodyOf(ExchangeAt(
      "127.0.0.1", server.port(), PostRequest("/Forum.X", ChatBody("Bob", "0", "", "-1", "NEWUSER")),
      "127.0.0.6"));
  EXPECT_TRUE(Contains(entered, "<I>Bob [127.0.0.6]</I>")) << entered;
  EXPECT_FALSE(Contains(entered, "ffff")) << entered;
}

// Connections from `source` until `count` have been made: how many were
// answered with a 403 page and how long it took.
struct Refusals {
  int forbidden = 0;
  int unanswered = 0;
  milliseconds took{0};
};

Refusals RefuseMany(int port, const std::string& source, int count, const std::string& request) {
  Refusals seen;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string answer = ExchangeAt("127.0.0.1", port, request, source);
    if (answer.starts_with("HTTP/1.0 403 Forbidden\r\n")) {
      ++seen.forbidden;
    } else if (answer.empty()) {
      ++seen.unanswered;
    }
  }
  seen.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return seen;
}

// A few answers a second per address at most: over any stretch that is
// five per second begun.
void ExpectBoundedRate(const Refusals& seen, int count) {
  const auto seconds = static_cast<int>(seen.took.count() / 1000);
  EXPECT_GE(seen.forbidden, 1);
  EXPECT_LE(seen.forbidden, 5 * (seconds + 2)) << seen.took.count() << " ms";
  EXPECT_EQ(seen.forbidden + seen.unanswered, count);
  if (seconds == 0) {
    EXPECT_GT(seen.unanswered, 0);
  }
}

// What a banned visitor reads: a small whole document.
const std::string BannedPage =
    "<!DOCTYPE html>\r\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<meta name=\"color-scheme\" content=\"light dark\">"
    "<style>html{background:Canvas;color:CanvasText}</style>"
    "<title>Not admitted</title></head>\r\n"
    "<body><main><h1>Not admitted</h1>\r\n"
    "<p>Your address is not admitted to this server.</p></main></body></html>\r\n";

TEST(Banned, ABannedPeerGetsAShortForbiddenPageAtABoundedRate) {
  ServerProcess server(Listening("127.0.0.1", "Address=127.0.0.7\r\nAddress=127.0.0.9\r\n"));
  const std::string answer = ExchangeAt("127.0.0.1", server.port(), AdRequest, "127.0.0.7");
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 403 Forbidden\r\nDate: ")) << answer;
  EXPECT_TRUE(IsWholeAnswer(answer)) << answer;
  EXPECT_TRUE(Contains(answer, "\r\nServer: Gabbleton v.1.0.1\r\nContent-Type: text/html\r\n")) << answer;
  EXPECT_EQ(BodyOf(answer), BannedPage);

  constexpr int Count = 30;
  ExpectBoundedRate(RefuseMany(server.port(), "127.0.0.7", Count, AdRequest), Count);
  // Each address has its own few answers, and others are served as before.
  EXPECT_TRUE(ExchangeAt("127.0.0.1", server.port(), AdRequest, "127.0.0.9")
                  .starts_with("HTTP/1.0 403 Forbidden\r\n"));
  EXPECT_EQ(Served(ExchangeAt("127.0.0.1", server.port(), AdRequest, "127.0.0.8")), "served");
}

TEST(Banned, AVisitorForwardedByATrustedProxyIsBannedInEitherFamily) {
  ServerOptions options = Listening("127.0.0.1", "Address=203.0.113.9\r\nAddress=2001:DB8:0::7\r\n");
  options.settings += "TrustedProxy=127.0.0.1\r\n";
  ServerProcess server(options);
  const auto from = [](const std::string& visitor) {
    return std::string("GET /Ad/ HTTP/1.0\r\nX-Forwarded-For: 198.51.100.1, ") + visitor + "\r\n\r\n";
  };
  for (const char* visitor : {"203.0.113.9", "::ffff:203.0.113.9", "2001:db8::7", "2001:db8:0:0::0:7"}) {
    SCOPED_TRACE(visitor);
    const std::string answer = ExchangeAt("127.0.0.1", server.port(), from(visitor));
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 403 Forbidden\r\n")) << answer;
    EXPECT_EQ(BodyOf(answer), BannedPage);
  }
  EXPECT_EQ(Served(ExchangeAt("127.0.0.1", server.port(), from("203.0.113.10"))), "served");
  EXPECT_EQ(Served(ExchangeAt("127.0.0.1", server.port(), from("2001:db8::8"))), "served");

  constexpr int Count = 30;
  ExpectBoundedRate(RefuseMany(server.port(), "", Count, from("203.0.113.9")), Count);
}

// Banned after it connected, before its request was whole: turned away
// when the request asks for its slot.
TEST(Banned, AConnectionBannedWhileItsRequestArrivesIsTurnedAway) {
  ServerProcess server;
  const int fd = DialTo("127.0.0.1", server.port(), "127.0.0.14");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /Ad/ HTTP/1.0\r\n"));
  EXPECT_EQ(RunCtl(server, {"ban", "127.0.0.14"}).status, 0);
  ASSERT_TRUE(SendAll(fd, "\r\n"));
  const std::string answer = ReadUntilClose(fd, milliseconds(5000));
  close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 403 Forbidden\r\n")) << answer;
  EXPECT_TRUE(IsWholeAnswer(answer)) << answer;
}

TEST(Banned, CtlReadsWhatItBansAsAnAddress) {
  ServerProcess server;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string kept = "; 'gabbleton ctl save' keeps the list in Gabbleton.INI\n";
  const Case cases[] = {
      {{"ban", "127.0.0.011"}, 1, "gabbleton ctl: not an IPv4 or IPv6 address: '127.0.0.011'\n"},
      {{"ban", "::ffff:127.0.0.12"}, 0, "127.0.0.12 banned" + kept},
      {{"ban", "127.0.0.12"}, 0, "127.0.0.12 was banned already" + kept},
      {{"ban", "::0:1"}, 0, "::1 banned" + kept},
      {{"ban", "0:0::1"}, 0, "::1 was banned already" + kept},
      {{"ban", "2001:DB8::0:7"}, 0, "2001:db8::7 banned" + kept},
      {{"ban", "example.org"}, 1, "gabbleton ctl: not an IPv4 or IPv6 address: 'example.org'\n"},
      {{"ban", "127.1"}, 1, "gabbleton ctl: not an IPv4 or IPv6 address: '127.1'\n"},
      {{"ban", "256.0.0.1"}, 1, "gabbleton ctl: not an IPv4 or IPv6 address: '256.0.0.1'\n"},
      {{"ban", "10.0.0.1/8"}, 1, "gabbleton ctl: host bits set (the network is 10.0.0.0/8): '10.0.0.1/8'\n"},
      {{"ban", "::1::2"}, 1, "gabbleton ctl: not an IPv4 or IPv6 address: '::1::2'\n"},
      {{"ban", "dead:beef"}, 1, "gabbleton ctl: not an IPv4 or IPv6 address: 'dead:beef'\n"},
      {{"bans"}, 0, "127.0.0.12\n::1\n2001:db8::7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const CtlRun run = RunCtl(server, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
  }
  // The ban given in the mapped form matches the IPv4 client.
  EXPECT_TRUE(ExchangeAt("127.0.0.1", server.port(), AdRequest, "127.0.0.12")
                  .starts_with("HTTP/1.0 403 Forbidden\r\n"));
  EXPECT_EQ(Served(ExchangeAt("127.0.0.1", server.port(), AdRequest, "127.0.0.13")), "served");

  const Case unbans[] = {
      {{"unban", "::FFFF:127.0.0.12"}, 0, "127.0.0.12 unbanned" + kept},
      {{"unban", "::0:0:1"}, 0, "::1 unbanned" + kept},
      {{"unban", "::1"}, 1, "gabbleton ctl: ::1 is not banned\n"},
      {{"unban", "127.0.0.011"}, 1, "gabbleton ctl: not an IPv4 or IPv6 address: '127.0.0.011'\n"},
      {{"bans"}, 0, "2001:db8::7\n"},
  };
  for (const Case& c : unbans) {
    SCOPED_TRACE(c.args.back());
    const CtlRun run = RunCtl(server, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
  }
  EXPECT_EQ(Served(ExchangeAt("127.0.0.1", server.port(), AdRequest, "127.0.0.12")), "served");

  // What is saved reads back the same.
  EXPECT_EQ(RunCtl(server, {"save"}).status, 0);
  EXPECT_TRUE(Contains(FileText(server.dir() / "Gabbleton.INI"), "[Banned]\r\nAddress=2001:db8::7\r\n"));
}

}  // namespace
}  // namespace gabbleton::e2e
