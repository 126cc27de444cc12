// Addresses as networks on the real server: a banned network turns away
// every address in it and none beside it, from [Banned], from `gabbleton
// ctl ban` at once, and behind a trusted proxy; an IPv6 /64 is one visitor
// for bans, for MaxPerAddress and for the rate of refusal answers. IPv6
// cases add addresses of their own to lo, and are skipped where that
// cannot be done.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/raw_clients.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* AdRequest = "GET /Ad/ HTTP/1.0\r\n\r\n";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Served(const std::string& answer) {
  return answer.starts_with("HTTP/1.0 200 OK\r\n") && IsWholeAnswer(answer) ? "served" : answer;
}

std::string Forbidden(const std::string& answer) {
  return answer.starts_with("HTTP/1.0 403 Forbidden\r\n") && IsWholeAnswer(answer) &&
                 Contains(answer, "<p>Your address is not admitted to this server.</p>")
             ? "forbidden"
             : answer;
}

// A connection to `to` from `from`, both IPv4 or both IPv6; -1 when it
// cannot be made.
int DialFrom(const std::string& to, int port, const std::string& from) {
  const bool six = to.find(':') != std::string::npos;
  sockaddr_in6 remote6{};
  sockaddr_in6 local6{};
  sockaddr_in remote4{};
  sockaddr_in local4{};
  sockaddr* remote = nullptr;
  sockaddr* local = nullptr;
  socklen_t length = 0;
  bool read = false;
  if (six) {
    remote6.sin6_family = local6.sin6_family = AF_INET6;
    remote6.sin6_port = htons(static_cast<std::uint16_t>(port));
    read = inet_pton(AF_INET6, to.c_str(), &remote6.sin6_addr) == 1 &&
           inet_pton(AF_INET6, from.c_str(), &local6.sin6_addr) == 1;
    remote = reinterpret_cast<sockaddr*>(&remote6);
    local = reinterpret_cast<sockaddr*>(&local6);
    length = sizeof(sockaddr_in6);
  } else {
    remote4.sin_family = local4.sin_family = AF_INET;
    remote4.sin_port = htons(static_cast<std::uint16_t>(port));
    read = inet_pton(AF_INET, to.c_str(), &remote4.sin_addr) == 1 &&
           inet_pton(AF_INET, from.c_str(), &local4.sin_addr) == 1;
    remote = reinterpret_cast<sockaddr*>(&remote4);
    local = reinterpret_cast<sockaddr*>(&local4);
    length = sizeof(sockaddr_in);
  }
  const int fd = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (!read || bind(fd, local, length) != 0 || connect(fd, remote, length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request to `to` from `from`; the answer up to the server's close, or
// "<no connection>".
std::string AskFrom(const std::string& to, int port, const std::string& from, const std::string& request) {
  const int fd = DialFrom(to, port, from);
  if (fd < 0) return "<no connection>";
  SendAll(fd, request);
  std::string answer = ReadUntilClose(fd, milliseconds(5000));
  close(fd);
  return answer;
}

// IPv6 addresses added to lo for one test and removed after it; ready()
// is false, with the reason, when they could not all be added and used.
class LoopbackAddresses {
 public:
  explicit LoopbackAddresses(std::vector<std::string> addresses) {
    for (const std::string& address : addresses) {
      if (std::system(("ip -6 addr add " + address + "/128 dev lo nodad >/dev/null 2>&1").c_str()) != 0) {
        reason_ = "cannot add " + address + " to lo (ip -6 addr add needs root and IPv6)";
        return;
      }
      added_.push_back(address);
      if (!Bindable(address)) {
        reason_ = "cannot bind to " + address + " after adding it to lo";
        return;
      }
    }
  }
  ~LoopbackAddresses() {
    for (const std::string& address : added_) {
      if (std::system(("ip -6 addr del " + address + "/128 dev lo >/dev/null 2>&1").c_str()) != 0) {
        ADD_FAILURE() << "could not remove " << address << " from lo";
      }
    }
  }
  LoopbackAddresses(const LoopbackAddresses&) = delete;
  LoopbackAddresses& operator=(const LoopbackAddresses&) = delete;

  bool ready() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }

 private:
  static bool Bindable(const std::string& address) {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    const bool bound = inet_pton(AF_INET6, address.c_str(), &local.sin6_addr) == 1 &&
                       bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    close(fd);
    return bound;
  }

  std::vector<std::string> added_;
  std::string reason_;
};

ServerOptions WithBans(const std::string& bans, const std::string& settings = "") {
  ServerOptions options;
  options.settings = settings;
  options.forums = "[Banned]\r\n" + bans;
  return options;
}

TEST(Networks, ASlash24BanTurnsAwayItsAddressesAndNoOthers) {
  ServerProcess server(WithBans("Address=127.0.5.0/24\r\n"));
  for (const char* source : {"127.0.5.1", "127.0.5.9", "127.0.5.254"}) {
    EXPECT_EQ(Forbidden(AskFrom("127.0.0.1", server.port(), source, AdRequest)), "forbidden") << source;
  }
  for (const char* source : {"127.0.4.255", "127.0.6.1", "127.0.0.1"}) {
    EXPECT_EQ(Served(AskFrom("127.0.0.1", server.port(), source, AdRequest)), "served") << source;
  }
}

// Behind a trusted proxy the forwarded address is looked up in the banned
// networks of either family, in whatever form the proxy wrote it.
TEST(Networks, AForwardedVisitorInABannedNetworkIsTurnedAway) {
  ServerProcess server(WithBans("Address=203.0.113.0/24\r\nAddress=2001:db8:1:2::/64\r\n",
                                "TrustedProxy=127.0.0.1\r\n"));
  const auto from = [](const std::string& visitor) {
    return "GET /Ad/ HTTP/1.0\r\nX-Forwarded-For: " + visitor + "\r\n\r\n";
  };
  for (const char* visitor : {"203.0.113.77", "::ffff:203.0.113.1", "2001:db8:1:2:ffff::9", "2001:DB8:1:2::"}) {
    EXPECT_EQ(Forbidden(AskFrom("127.0.0.1", server.port(), "127.0.0.1", from(visitor))), "forbidden")
        << visitor;
  }
  for (const char* visitor : {"203.0.114.1", "203.0.112.255", "2001:db8:1:3::1", "2001:db8:1:1:ffff::"}) {
    EXPECT_EQ(Served(AskFrom("127.0.0.1", server.port(), "127.0.0.1", from(visitor))), "served") << visitor;
  }
}

// A network banned by ctl is turned away from the next connection on, its
// participants leave, unban lifts it, and save keeps it for the next start.
TEST(Networks, CtlBansAndUnbansANetworkAtOnce) {
  ServerProcess server;
  const std::string kept = "; 'gabbleton ctl save' keeps the list in Gabbleton.INI\n";
  const std::string entered = AskFrom("127.0.0.1", server.port(), "127.0.7.20",
                                      PostRequest("/Forum.X", ChatBody("Ann", "0", "", "-1", "NEWUSER")));
  ASSERT_TRUE(Contains(entered, "Ann [127.0.7.20]")) << entered;
  EXPECT_EQ(Served(AskFrom("127.0.0.1", server.port(), "127.0.7.20", AdRequest)), "served");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case bans[] = {
      {{"ban", "127.0.7.5/24"}, 1, "gabbleton ctl: host bits set (the network is 127.0.7.0/24): '127.0.7.5/24'\n"},
      {{"ban", "127.0.7.0/33"}, 1,
       "gabbleton ctl: prefix length past 32, the bits of an IPv4 address: '127.0.7.0/33'\n"},
      {{"ban", "::ffff:127.0.7.0/120"}, 0, "127.0.7.0/24 banned" + kept},
      {{"ban", "127.0.7.0/24"}, 0, "127.0.7.0/24 was banned already" + kept},
      {{"ban", "2001:DB8:0:1::/64"}, 0, "2001:db8:0:1::/64 banned" + kept},
      {{"bans"}, 0, "127.0.7.0/24\n2001:db8:0:1::/64\n"},
  };
  for (const Case& c : bans) {
    SCOPED_TRACE(c.args.back());
    const CtlRun run = RunCtl(server, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
  }
  EXPECT_EQ(Forbidden(AskFrom("127.0.0.1", server.port(), "127.0.7.20", AdRequest)), "forbidden");
  EXPECT_EQ(Forbidden(AskFrom("127.0.0.1", server.port(), "127.0.7.200", AdRequest)), "forbidden");
  EXPECT_EQ(Served(AskFrom("127.0.0.1", server.port(), "127.0.8.20", AdRequest)), "served");
  const CtlRun participants = RunCtl(server, {"participants", "0"});
  EXPECT_EQ(participants.status, 0);
  EXPECT_FALSE(Contains(participants.out, "Ann")) << participants.out;

  EXPECT_EQ(RunCtl(server, {"save"}).status, 0);
  const Case unbans[] = {
      {{"unban", "127.0.7.20"}, 1, "gabbleton ctl: 127.0.7.20 is not banned by itself; 127.0.7.0/24 bans it\n"},
      {{"unban", "127.0.7.0/24"}, 0, "127.0.7.0/24 unbanned" + kept},
      {{"unban", "127.0.7.0/24"}, 1, "gabbleton ctl: 127.0.7.0/24 is not banned\n"},
      {{"bans"}, 0, "2001:db8:0:1::/64\n"},
  };
  for (const Case& c : unbans) {
    SCOPED_TRACE(c.args.back());
    const CtlRun run = RunCtl(server, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
  }
  EXPECT_EQ(Served(AskFrom("127.0.0.1", server.port(), "127.0.7.20", AdRequest)), "served");

  // What save wrote is read back at the next start.
  std::ifstream in(server.dir() / "Gabbleton.INI", std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_TRUE(Contains(file.str(), "[Banned]\r\nAddress=127.0.7.0/24\r\nAddress=2001:db8:0:1::/64\r\n"))
      << file.str();
  server.Restart(WithBans("Address=127.0.7.0/24\r\n"));
  EXPECT_EQ(Forbidden(AskFrom("127.0.0.1", server.port(), "127.0.7.21", AdRequest)), "forbidden");
  EXPECT_EQ(Served(AskFrom("127.0.0.1", server.port(), "127.0.6.21", AdRequest)), "served");
}

// Two addresses of one /64 and one of another, on lo; the server listens
// on the third.
struct SixNetworks {
  std::string first;
  std::string second;  // the first's /64
  std::string other;   // another /64
  std::string network;  // the first's /64, written as a ban
};

TEST(Networks, AnIPv6Slash64BanTurnsAwayEveryAddressInIt) {
  const SixNetworks six{"2001:db8:5ab:1::a", "2001:db8:5ab:1:ffff::b", "2001:db8:5ab:2::c",
                        "2001:db8:5ab:1::/64"};
  LoopbackAddresses lo({six.first, six.second, six.other});
  if (!lo.ready()) GTEST_SKIP() << lo.reason();
  ServerProcess server(WithBans("Address=" + six.network + "\r\n", "ListenAddress=" + six.other + "\r\n"));
  EXPECT_EQ(Forbidden(AskFrom(six.other, server.port(), six.first, AdRequest)), "forbidden");
  EXPECT_EQ(Forbidden(AskFrom(six.other, server.port(), six.second, AdRequest)), "forbidden");
  EXPECT_EQ(Served(AskFrom(six.other, server.port(), six.other, AdRequest)), "served");

  // The network has its few answers a second, not each of its addresses.
  constexpr int Count = 40;
  int forbidden = 0;
  int unanswered = 0;
  const auto start = Clock::now();
  for (int i = 0; i < Count; ++i) {
    const std::string answer = AskFrom(six.other, server.port(), i % 2 == 0 ? six.first : six.second, AdRequest);
    if (Forbidden(answer) == "forbidden") {
      ++forbidden;
    } else if (answer.empty()) {
      ++unanswered;
    }
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_EQ(forbidden + unanswered, Count);
  EXPECT_GE(forbidden, 1);
  EXPECT_LE(forbidden, 5 * (seconds + 2)) << seconds << " s";
}

TEST(Networks, TheAddressesOfOneSlash64ShareMaxPerAddress) {
  const SixNetworks six{"2001:db8:5ac:1::a", "2001:db8:5ac:1:ffff::b", "2001:db8:5ac:2::c",
                        "2001:db8:5ac:1::/64"};
  LoopbackAddresses lo({six.first, six.second, six.other});
  if (!lo.ready()) GTEST_SKIP() << lo.reason();
  ServerOptions options;
  options.settings = "ListenAddress=" + six.other + "\r\nMaxPerAddress=2\r\n";
  ServerProcess server(options);
  // One silent connection from each address of the /64 holds its share.
  const int first = DialFrom(six.other, server.port(), six.first);
  const int second = DialFrom(six.other, server.port(), six.second);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  for (const std::string& source : {six.first, six.second}) {
    const std::string answer = AskFrom(six.other, server.port(), source, AdRequest);
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 503 Service Unavailable\r\n")) << source << ": " << answer;
  }
  // Another /64 has a share of its own.
  EXPECT_EQ(Served(AskFrom(six.other, server.port(), six.other, AdRequest)), "served");
  close(first);
  close(second);
  // Once the server has seen them close, the /64 is served again.
  std::string again;
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (int attempt = 0; attempt < 50 && Clock::now() < until; ++attempt) {
    again = AskFrom(six.other, server.port(), six.second, AdRequest);
    if (Served(again) == "served") break;
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_EQ(Served(again), "served");
}

}  // namespace
}  // namespace gabbleton::e2e
