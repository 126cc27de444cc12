// The metrics listener (MetricsAddress) of the real server: its text passes
// promtool, its counters move with the visitors' traffic and only with it,
// its health check follows Server Shutdown and is answered beside a crowd of
// connections that never finish a request, and without the setting nothing
// of it exists.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/raw_clients.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;

constexpr const char* PromtoolPath = "/usr/bin/promtool";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The metrics listener on a port the harness draws (server.metricsPort()).
ServerOptions WithMetrics() {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  options.metrics = true;
  return options;
}

// The metrics listener on a port chosen before the server starts.
ServerOptions WithMetrics(int metricsPort) {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  options.settings = "MetricsAddress=127.0.0.1:" + std::to_string(metricsPort) + "\r\n";
  return options;
}

// A sample's value from a metrics text; -1 when the series is not there.
long long Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stoll(line.substr(series.size() + 1));
  }
  return -1;
}

// The metrics text, after checking the answer's status line and type.
std::string Scrape(int metricsPort) {
  const std::string answer = Exchange(metricsPort, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_TRUE(Contains(answer, "\r\nContent-Type: text/plain; version=0.0.4")) << answer.substr(0, 300);
  return BodyOf(answer);
}

struct ToolRun {
  int status = -1;
  std::string out;
};

// promtool check metrics on the text, as a monitoring setup would run it.
ToolRun Promtool(const std::filesystem::path& dir, const std::string& text) {
  const std::filesystem::path input = dir / "scraped.txt";
  std::ofstream(input, std::ios::binary) << text;
  const std::string command =
      std::string(PromtoolPath) + " check metrics < '" + input.string() + "' 2>&1";
  ToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Health(int metricsPort) { return Exchange(metricsPort, "GET /healthz HTTP/1.0\r\n\r\n"); }

TEST(Metrics, PassPromtoolAndMoveWithTraffic) {
  // Without promtool this check cannot be made: that is a failure, not a skip.
  ASSERT_TRUE(std::filesystem::exists(PromtoolPath))
      << PromtoolPath << " is missing: install the test packages with scripts/setup tests";
  ServerOptions options = WithMetrics();
  options.settings += "FloodLimit=1/60\r\n";
  // A name with what the format escapes, and a Latin-1 letter as the window types it.
  options.forums += "Forum#002=Caf\xE9 \"Quote\" \\ back\r\n";
  ServerProcess server(options);
  const int metricsPort = server.metricsPort();

  const std::string first = Scrape(metricsPort);
  const ToolRun lint = Promtool(server.dir(), first);
  EXPECT_EQ(lint.status, 0) << lint.out << "\n" << first;
  const long long served = Sample(first, "gabbleton_connections_served_total");
  EXPECT_EQ(served, 0) << first;
  EXPECT_EQ(Sample(first, "gabbleton_forum_messages{forum=\"Chess\"}"), 1) << first;
  EXPECT_EQ(Sample(first, "gabbleton_forum_messages{forum=\"Caf\xC3\xA9 \\\"Quote\\\" \\\\ back\"}"), 1)
      << first;
  EXPECT_GT(Sample(first, "gabbleton_resident_memory_bytes"), 1 << 20) << first;

  // Five visits are five connections served; the scrapes between them are none.
  for (int visit = 0; visit < 5; ++visit) {
    EXPECT_TRUE(VisitOnce(server.port(), "/Gabbleton/").answered);
    Scrape(metricsPort);
  }
  const std::string afterVisits = Scrape(metricsPort);
  EXPECT_EQ(Sample(afterVisits, "gabbleton_connections_served_total"), served + 5) << afterVisits;

  // Entering and a post add to their forum's messages (the welcome, the
  // entering message, the post) and participants; a second post within the
  // flood limit is refused and counted so.
  Exchange(server.port(), PostRequest("/Forum.X", ChatBody("Ann", "0", "", "-1", "NEWUSER", "1")));
  const std::string stored = BodyOf(Exchange(
      server.port(), PostRequest("/Forum.X", ChatBody("Ann", "1", "hello", "1", NowTextAgo(0), "1"))));
  EXPECT_TRUE(Contains(stored, "hello")) << stored;
  Exchange(server.port(),
           PostRequest("/Forum.X", ChatBody("Ann", "2", "again", "1", NowTextAgo(0), "1")));
  const std::string afterPost = Scrape(metricsPort);
  EXPECT_EQ(Sample(afterPost, "gabbleton_forum_messages{forum=\"Chess\"}"), 3) << afterPost;
  EXPECT_EQ(Sample(afterPost, "gabbleton_forum_messages{forum=\"Main Forum\"}"), 1) << afterPost;
  EXPECT_EQ(Sample(afterPost, "gabbleton_forum_participants{forum=\"Chess\"}"), 1) << afterPost;
  EXPECT_EQ(Sample(afterPost, "gabbleton_flood_refused_posts_total"), 1) << afterPost;
  const ToolRun lintAfter = Promtool(server.dir(), afterPost);
  EXPECT_EQ(lintAfter.status, 0) << lintAfter.out << "\n" << afterPost;

  // A ban shows, and the banned peer's refusal is counted by its reason.
  const std::string before = Scrape(metricsPort);
  const long long bannedBefore =
      Sample(before, "gabbleton_connections_refused_total{reason=\"banned\"}");
  EXPECT_EQ(RunCtl(server, {"ban", "127.0.0.9"}).status, 0);
  VisitOnce(server.port(), "/Ad/", "127.0.0.9");
  const std::string afterBan = Scrape(metricsPort);
  EXPECT_EQ(Sample(afterBan, "gabbleton_banned_addresses"), 1) << afterBan;
  EXPECT_EQ(Sample(afterBan, "gabbleton_connections_refused_total{reason=\"banned\"}"), bannedBefore + 1)
      << afterBan;
}

TEST(Metrics, HealthFollowsServerShutdown) {
  ServerProcess server(WithMetrics());
  const int metricsPort = server.metricsPort();
  const std::string up = Health(metricsPort);
  EXPECT_TRUE(up.starts_with("HTTP/1.0 200 OK\r\n")) << up;
  EXPECT_EQ(BodyOf(up), "ok\n");

  const CtlRun on = RunCtl(server, {"shutdown", "on"});
  EXPECT_EQ(on.status, 0) << on.out;
  const std::string down = Health(metricsPort);
  EXPECT_TRUE(down.starts_with("HTTP/1.0 503 Service Unavailable\r\n")) << down;
  // Visitors are refused, and counted as refused while shut down.
  EXPECT_FALSE(VisitOnce(server.port()).answered);
  const std::string text = Scrape(metricsPort);
  EXPECT_EQ(Sample(text, "gabbleton_shutdown"), 1) << text;
  EXPECT_GE(Sample(text, "gabbleton_connections_refused_total{reason=\"shutdown\"}"), 1) << text;
  EXPECT_EQ(Sample(text, "gabbleton_connections_served_total"), 0) << text;

  EXPECT_EQ(RunCtl(server, {"shutdown", "off"}).status, 0);
  EXPECT_TRUE(Health(metricsPort).starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_TRUE(Exchange(metricsPort, "GET /nothing HTTP/1.0\r\n\r\n").starts_with("HTTP/1.0 404 Not Found\r\n"));
  // The visitors' port knows nothing of these paths.
  EXPECT_FALSE(Contains(Exchange(server.port(), "GET /metrics HTTP/1.0\r\n\r\n"), "gabbleton_"));
}

// A connection that has not sent its whole request within a couple of
// seconds is closed, whether it says nothing or dribbles; one past the size
// bound is closed unanswered.
TEST(Metrics, ARequestHasTwoSecondsAndBoundedSize) {
  ServerProcess server(WithMetrics());
  const int metricsPort = server.metricsPort();
  Client silent(metricsPort);
  Client dribbling(metricsPort);
  const std::string request = "GET /metrics HTTP/1.0\r\nX-Slow: ";
  const auto start = std::chrono::steady_clock::now();
  bool dribblerClosed = false;
  // A byte every 200 ms keeps it busy, never whole: closed all the same.
  for (std::size_t i = 0; i < 40 && !dribblerClosed; ++i) {
    dribbling.Send(std::string(1, i < request.size() ? request[i] : 'x'));
    dribblerClosed = dribbling.ClosedByServer(milliseconds(200));
  }
  const auto dribbled = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(dribblerClosed);
  EXPECT_LT(dribbled, std::chrono::seconds(4));
  EXPECT_TRUE(silent.ClosedByServer(milliseconds(2000)));
  Client large(metricsPort);
  large.Send("GET /metrics HTTP/1.0\r\nX: " + std::string(10000, 'a'));
  EXPECT_EQ(large.ReadAll(milliseconds(3000)), "");
  EXPECT_TRUE(Health(metricsPort).starts_with("HTTP/1.0 200 OK\r\n"));
}

// Connections that never finish a request, from 127.0.0.2 and on: most send
// nothing, the rest dribble a byte of an endless header section every 200
// ms. Each connects again 100 ms after the server closes it, as a crowd set
// on keeping a port busy would.
class NeverFinished {
 public:
  NeverFinished(int port, int silent, int dribbling) : port_(port), count_(silent + dribbling) {
    thread_ = std::thread([this, silent] { Run(silent); });
  }
  ~NeverFinished() {
    stop_ = true;
    thread_.join();
  }
  NeverFinished(const NeverFinished&) = delete;
  NeverFinished& operator=(const NeverFinished&) = delete;
  int connects() const { return connects_; }
  int closedByServer() const { return closed_; }

 private:
  struct Member {
    int fd = -1;
    bool dribbles = false;
    std::chrono::steady_clock::time_point next;
  };

  void Run(int silent) {
    using Clock = std::chrono::steady_clock;
    std::vector<Member> crowd(static_cast<std::size_t>(count_));
    for (std::size_t i = 0; i < crowd.size(); ++i) crowd[i].dribbles = static_cast<int>(i) >= silent;
    const std::string sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    while (!stop_) {
      const auto now = Clock::now();
      std::vector<pollfd> polled;
      std::vector<Member*> owners;
      for (std::size_t i = 0; i < crowd.size(); ++i) {
        Member& m = crowd[i];
        if (m.fd < 0 && now >= m.next) {
          m.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
          sockaddr_in local{};
          local.sin_family = AF_INET;
          inet_pton(AF_INET, sources[i % 4].c_str(), &local.sin_addr);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(static_cast<std::uint16_t>(port_));
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (m.fd >= 0 && bind(m.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0) {
            connect(m.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            ++connects_;
          } else if (m.fd >= 0) {
            close(m.fd);
            m.fd = -1;
          }
          m.next = now + milliseconds(200);
        }
        if (m.fd < 0) continue;
        if (m.dribbles && now >= m.next) {
          send(m.fd, "x", 1, MSG_NOSIGNAL);
          m.next = now + milliseconds(200);
        }
        polled.push_back({m.fd, POLLIN, 0});
        owners.push_back(&m);
      }
      if (poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        char buffer[512];
        if (recv(polled[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) continue;
        close(owners[i]->fd);
        owners[i]->fd = -1;
        owners[i]->next = Clock::now() + milliseconds(100);
        ++closed_;
      }
    }
    for (Member& m : crowd) {
      if (m.fd >= 0) close(m.fd);
    }
  }

  int port_;
  int count_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// One request on a fresh connection, given a second to be answered whole.
struct Timed {
  std::string answer;
  std::chrono::milliseconds took{0};
};
Timed AskWithinASecond(int port, const std::string& request) {
  const auto start = std::chrono::steady_clock::now();
  Timed timed;
  const int fd = Dial(port);
  if (fd >= 0) {
    SendAll(fd, request);
    timed.answer = ReadUntilClose(fd, milliseconds(1000));
    close(fd);
  }
  timed.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  return timed;
}

// A monitoring system's health check gets its answer within a second while
// more connections than the listener holds sit on its port saying nothing
// or dribbling, and the crowd costs the server a bounded number of
// descriptors.
TEST(Metrics, HealthAnsweredBesideASilentCrowd) {
  RaiseDescriptorLimit(8192);
  ServerProcess server(WithMetrics());
  const int metricsPort = server.metricsPort();
  const int descriptorsBefore = OpenDescriptors(server.pid());
  ASSERT_GT(descriptorsBefore, 0);
  NeverFinished crowd(metricsPort, 1000, 100);
  for (int wait = 0; wait < 100 && crowd.connects() < 1100; ++wait) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_GE(crowd.connects(), 1100);
  std::this_thread::sleep_for(milliseconds(500));

  int prompt = 0;
  constexpr int Checks = 8;
  for (int check = 0; check < Checks; ++check) {
    const bool metrics = check % 4 == 3;
    const Timed timed = AskWithinASecond(
        metricsPort, metrics ? "GET /metrics HTTP/1.0\r\n\r\n" : "GET /healthz HTTP/1.0\r\n\r\n");
    const bool whole =
        timed.answer.starts_with("HTTP/1.0 200 OK\r\n") && IsWholeAnswer(timed.answer) &&
        (metrics ? Contains(timed.answer, "gabbleton_shutdown 0") : BodyOf(timed.answer) == "ok\n");
    EXPECT_TRUE(whole) << "check " << check << ": " << timed.answer.substr(0, 200);
    EXPECT_LT(timed.took, milliseconds(1000)) << "check " << check;
    if (whole && timed.took < milliseconds(1000)) ++prompt;
    const int descriptors = OpenDescriptors(server.pid());
    EXPECT_LE(descriptors, descriptorsBefore + 1024 + 16) << "check " << check;
    std::this_thread::sleep_for(milliseconds(400));
  }
  EXPECT_EQ(prompt, Checks);
  // The crowd was being closed, not held: by the time limit or to make room.
  EXPECT_GT(crowd.closedByServer(), 100);
}

TEST(Metrics, NothingListensWithoutTheSetting) {
  const int metricsPort = FreePort();
  ServerOptions plain;
  plain.forums = "Forum#001=Chess\r\n";
  ServerProcess without(plain);
  EXPECT_EQ(Dial(metricsPort), -1);
  ServerProcess with(WithMetrics(metricsPort));

  // The visitor pages are the same whether or not metrics are served, but
  // for the start time in their Date line and the port each names in links.
  const auto page = [](const ServerProcess& server, const std::string& request) {
    const std::string port = std::to_string(server.port());
    std::string text = Exchange(server.port(), request);
    for (std::size_t at; (at = text.find(port)) != std::string::npos;) text.replace(at, port.size(), "PORT");
    return std::regex_replace(text, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: -\r\n");
  };
  for (const char* request :
       {"GET /Gabbleton/ HTTP/1.0\r\n\r\n", "GET /elsewhere HTTP/1.0\r\n\r\n"}) {
    const std::string withMetrics = page(with, request);
    EXPECT_TRUE(withMetrics.starts_with("HTTP/1.0 200 OK\r\n")) << withMetrics;
    EXPECT_EQ(withMetrics, page(without, request)) << request;
  }
}

TEST(Metrics, AnAddressThatIsNoneStopsTheStart) {
  ServerOptions options;
  options.settings = "MetricsAddress=localhost:9101\r\n";
  try {
    ServerProcess server(options);
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(Contains(error.what(), "MetricsAddress \"localhost:9101\"")) << error.what();
  }
}

}  // namespace
}  // namespace gabbleton::e2e
