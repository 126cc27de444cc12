// After a mass cut of live streams the server gives the memory they held
// back to the system: 10,000 streams whose readers stopped reading back up
// until the server cuts them all off, and within 10 seconds of the cut its
// resident size is again within a quarter of what it was before they opened.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/raw_clients.h"

namespace gabbleton::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__)
TEST(MemoryReturn, GivenBackAfterAMassCutOfStreams) {
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory by design";
}
#else
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int Forums = 25;
constexpr int PerForum = 100;
constexpr int StreamsEach = 4;  // a participant's tabs
constexpr int Streams = Forums * PerForum * StreamsEach;
constexpr int Sources = 8;  // 127.0.0.2 ..

std::string SourceOf(int i) { return "127.0.0." + std::to_string(2 + i % Sources); }

// A sample's value from a metrics text; -1 when the series is not there.
long long Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stoll(line.substr(series.size() + 1));
  }
  return -1;
}

long long LiveStreams(int metricsPort) {
  return Sample(BodyOf(Ask(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n")), "gabbleton_live_streams");
}

// The hidden fields of a conversation page, in order, as a browser posts them.
std::string FormOf(const std::string& page) {
  static const std::regex hidden("<input type=\"hidden\" name=\"([^\"]*)\" value=\"([^\"]*)\">");
  std::string body;
  for (std::sregex_iterator it(page.begin(), page.end(), hidden), end; it != end; ++it) {
    if (!body.empty()) body.push_back('&');
    body.append((*it)[1].str()).append("=").append(UrlEncode(HtmlUnescape((*it)[2].str())));
  }
  return body;
}

// The stream address a conversation page's frame asks for; empty when none.
std::string StreamAddress(const std::string& page) {
  static const std::regex stream("data-stream=\"(Listen\\.X\\?[^\"]*)\"");
  std::smatch match;
  return std::regex_search(page, match, stream) ? HtmlUnescape(match[1].str()) : "";
}

// Posts a message from the participant's page, which becomes the page the
// answer gives; the whole answer.
std::string Post(int port, std::string& page, const std::string& text, const std::string& source) {
  const std::string answer =
      Ask(port, PostRequest("/Forum.X", FormOf(page) + "&Message=" + UrlEncode(text)), source);
  if (!StreamAddress(BodyOf(answer)).empty()) page = BodyOf(answer);
  return answer;
}

// A reader that asks for its stream and then reads nothing, with a small
// receive buffer so that the server's side backs up soon.
int StalledReader(int port, const std::string& source, const std::string& address) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 ||
      !SendAll(fd, "GET /" + address + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Readers {
  std::vector<int> fds;
  ~Readers() {
    for (const int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

TEST(MemoryReturn, GivenBackAfterAMassCutOfStreams) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < Streams + 1000) {
    GTEST_SKIP() << "the descriptor hard limit " << limit.rlim_max << " is below " << Streams + 1000
                 << ": the streams cannot be opened";
  }
  RaiseDescriptorLimit(Streams + 1000);
  ServerOptions options;
  for (int forum = 1; forum <= Forums; ++forum) {
    const std::string number = std::to_string(1000 + forum).substr(1);
    options.forums += "Forum#" + number + "=F" + std::to_string(forum) + "\r\n";
  }
  options.idleLimit = "3600";
  options.settings =
      "Conversation=1\r\nMaxListeners=10000\r\nListenersPerAddress=10000\r\nMaxParticipants=10000\r\n"
      "ParticipantsPerAddress=0\r\nMaxPerAddress=0\r\nFloodLimit=0\r\n";
  options.metrics = true;
  ServerProcess server(options);
  const int metricsPort = server.metricsPort();

  // The participants: 100 in each forum, from eight addresses. Then the
  // first of each forum fills its forum's store with long messages, as a
  // chatty forum's is, so that what the posts below keep is in the figure
  // before the streams; the streams ask only for what is newer.
  std::vector<std::string> addresses;
  std::vector<std::string> posters(Forums + 1);  // each forum's first participant's page
  for (int i = 0; i < Forums * PerForum; ++i) {
    const int forum = 1 + i / PerForum;
    const std::string body = "Forum_ID=" + std::to_string(forum) + "&UserName=r" + std::to_string(i) +
                             "&SexAge=M%2F30&Page=e" + std::to_string(i) +
                             "&LastRead=0&Message=&User_ID=-1&IconURL=&Private=&Time=NEWUSER";
    const std::string page = BodyOf(Ask(server.port(), PostRequest("/Forum.X", body), SourceOf(i)));
    addresses.push_back(StreamAddress(page));
    ASSERT_FALSE(addresses.back().empty())
        << "participant " << i << " did not enter: " << page.substr(0, 400);
    if (i % PerForum == 0) posters[forum] = page;
  }
  const std::string text(1000, 'z');
  for (int round = 0; round < 25; ++round) {
    for (int forum = 1; forum <= Forums; ++forum) Post(server.port(), posters[forum], text, SourceOf(forum));
  }
  static const std::regex lastRead("LastRead=\\d+");
  for (int i = 0; i < Forums * PerForum; ++i) {
    const std::string newest = StreamAddress(posters[1 + i / PerForum]);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(newest, match, lastRead)) << newest;
    addresses[i] = std::regex_replace(addresses[i], lastRead, match.str());
  }
  std::this_thread::sleep_for(milliseconds(500));
  const long before = ResidentKb(server.pid());
  ASSERT_GT(before, 0);

  // Four tabs each, none of them reading.
  Readers readers;
  for (int i = 0; i < Streams; ++i) {
    const int participant = i % (Forums * PerForum);
    readers.fds.push_back(StalledReader(server.port(), SourceOf(i), addresses[participant]));
    ASSERT_GE(readers.fds.back(), 0) << "stream " << i;
  }
  long long open = 0;
  for (int wait = 0; wait < 120 && (open = LiveStreams(metricsPort)) < Streams; ++wait) {
    std::this_thread::sleep_for(milliseconds(250));
  }
  ASSERT_EQ(open, Streams);

  // Long messages in every forum until every stream has fallen past its
  // bound and been cut off. A post is only the means here: one that goes
  // unanswered while the server cuts thousands of streams is not counted.
  long peak = 0;
  int stored = 0;
  for (int round = 0; round < 300 && open > 0; ++round) {
    for (int forum = 1; forum <= Forums; ++forum) {
      if (Post(server.port(), posters[forum], text, SourceOf(forum)).starts_with("HTTP/1.0 200 OK")) ++stored;
    }
    peak = std::max(peak, ResidentKb(server.pid()));
    if (const long long now = LiveStreams(metricsPort); now >= 0) open = now;
  }
  ASSERT_EQ(open, 0) << "streams still open after " << stored << " posts";
  const auto cut = Clock::now();
  // The streams held a good deal, or this shows nothing.
  ASSERT_GT(peak, 4 * before) << "before " << before << " KB, peak " << peak << " KB";

  long after = ResidentKb(server.pid());
  while (after > before + before / 4 && Clock::now() - cut < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(milliseconds(250));
    after = ResidentKb(server.pid());
  }
  EXPECT_LE(after, before + before / 4)
      << "resident " << before << " KB before the streams, " << peak << " KB at the peak, " << after
      << " KB 10 s after the cut";
  std::printf("resident %ld KB before the streams, %ld KB at the peak, %ld KB %.1f s after the cut\n",
              before, peak, after, std::chrono::duration<double>(Clock::now() - cut).count());
}
#endif

}  // namespace
}  // namespace gabbleton::e2e
