// Faults from outside against the real binary: crowds of attacking clients,
// connections reset mid-request, operator signals under chat traffic. After
// each the server holds no more descriptors or memory than before.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "e2e/raw_clients.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UnderAddressSanitizer = true;
#else
constexpr bool UnderAddressSanitizer = false;
#endif

// What the server holds at rest: descriptors and resident memory.
struct Footprint {
  int descriptors = 0;
  long residentKb = 0;
};

Footprint FootprintOf(pid_t pid) { return {OpenDescriptors(pid), ResidentKb(pid)}; }

// Waits until the server holds no more descriptors than at the start, then
// checks its memory; closing sockets drain within the linger limit.
void ExpectBackToStart(pid_t pid, const Footprint& start) {
  Footprint now = FootprintOf(pid);
  const auto end = SteadyClock::now() + seconds(20);
  while (now.descriptors > start.descriptors && SteadyClock::now() < end) {
    std::this_thread::sleep_for(milliseconds(200));
    now = FootprintOf(pid);
  }
  EXPECT_LE(now.descriptors, start.descriptors);
  // Freed memory may stay with the allocator; a leak per connection would not
  // fit. Under AddressSanitizer freed memory stays in its quarantine, so
  // resident memory says nothing there (its leak check covers leaks).
  if (!UnderAddressSanitizer) {
    EXPECT_LE(now.residentKb, start.residentKb + 4096);
  }
  std::cout << "[ figures  ] descriptors " << start.descriptors << " -> " << now.descriptors
            << ", resident " << start.residentKb << " KB -> " << now.residentKb << " KB\n";
}

// A value as a browser's form encoding sends it.
std::string FormEncoded(const std::string& value) {
  std::string encoded;
  for (const char c : value) {
    if (c == ' ') {
      encoded += '+';
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') {
      encoded += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
      encoded += hex;
    }
  }
  return encoded;
}

// A few requests so that the figures at rest include what serving allocates once.
Footprint WarmedUp(const ServerProcess& server, pid_t pid) {
  for (int i = 0; i < 20; ++i) VisitOnce(server.port(), i % 2 ? "/Ad/" : "/Gabbleton/");
  std::this_thread::sleep_for(milliseconds(300));
  return FootprintOf(pid);
}

struct Attack {
  const char* name;
  CrowdKind kind;
  int clients;
  int firstSource;  // the crowd's source addresses: 127.0.0.first .. 127.0.0.last
  int lastSource;
  int leastConnects;  // over the run: slow clients are never closed in it, the others come back
};

class CrowdAttack : public ::testing::TestWithParam<Attack> {};

// A crowd attacks while a visitor from another address sends a GET every
// 200 ms for 10 seconds: nearly every visit must be answered within a
// second, and the crowd's requests never are.
TEST_P(CrowdAttack, VisitorsAreStillAnsweredPromptly) {
  const Attack& attack = GetParam();
  RaiseDescriptorLimit(1024);
  ServerProcess server;
  const pid_t pid = ServerPid(server);
  ASSERT_GT(pid, 0);
  const Footprint start = WarmedUp(server, pid);

  std::vector<std::string> sources;
  for (int a = attack.firstSource; a <= attack.lastSource; ++a) sources.push_back("127.0.0." + std::to_string(a));
  // Each visit on its own thread, so that one slow answer does not delay the next visit.
  std::vector<Visit> results(50);
  int answeredInCrowd = 0;
  {
    ClientCrowd crowd(server.port(), attack.kind, attack.clients, sources);
    std::this_thread::sleep_for(seconds(1));  // the crowd takes what it can
    std::vector<std::thread> visitors;
    auto next = SteadyClock::now();
    for (Visit& result : results) {
      std::this_thread::sleep_until(next);
      next += milliseconds(200);
      visitors.emplace_back([&server, &result] { result = VisitOnce(server.port()); });
    }
    for (auto& visitor : visitors) visitor.join();
    crowd.Stop();
    EXPECT_GE(crowd.connects(), attack.leastConnects);
    answeredInCrowd = crowd.answered();
  }
  const int visits = static_cast<int>(results.size());
  int prompt = 0;
  std::vector<milliseconds> took;
  for (const Visit& visit : results) {
    took.push_back(visit.answered ? visit.took : seconds(10));
    if (visit.answered && visit.took < seconds(1)) ++prompt;
  }
  std::sort(took.begin(), took.end());
  std::cout << "[ figures  ] " << attack.name << ": " << prompt << " of " << visits
            << " visits answered within 1 s, p50 " << took[took.size() / 2].count() << " ms, max "
            << took.back().count() << " ms\n";
  EXPECT_GE(prompt * 100, visits * 95);
  if (attack.kind == CrowdKind::Unanswered) {
    EXPECT_EQ(answeredInCrowd, 0);
  }
  ExpectBackToStart(pid, start);
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, CrowdAttack,
    ::testing::Values(
        // 120 slow clients from one address, and from 129.
        Attack{"SlowFromOneAddress", CrowdKind::Slow, 120, 2, 2, 120},
        Attack{"SlowFromManyAddresses", CrowdKind::Slow, 120, 2, 130, 120},
        // 128 sockets from 4 addresses (each at its share) that stay silent
        // 2.2 to 3 seconds and connect again together.
        Attack{"SilentReconnects", CrowdKind::Silent, 128, 2, 5, 128 * 3},
        // Whole requests that get no answer, from 64 addresses.
        Attack{"UnansweredRequests", CrowdKind::Unanswered, 128, 2, 65, 128 * 10}),
    [](const auto& info) { return std::string(info.param.name); });

// Connections reset by their peer at every stage of a request: before it is
// complete, and right after it, while the answer may still be going out.
TEST(Faults, ConnectionsResetMidRequestLeaveNothingBehind) {
  ServerProcess server;
  const pid_t pid = ServerPid(server);
  ASSERT_GT(pid, 0);
  const Footprint start = WarmedUp(server, pid);
  const std::string login = PostRequest("/UserLogin.X", "UserName=Ann&Sex=F&Age=30");
  const std::vector<std::string> requests = {
      "", "G", "POST /Forum.X HTTP/1.0\r\nContent-Length: 50\r\n\r\nForum_ID=0", login.substr(0, login.size() - 3),
      "GET /Gabbleton/ HTTP/1.0\r\n\r\n", login,
  };
  for (int round = 0; round < 40; ++round) {
    for (const std::string& request : requests) {
      const int fd = Dial(server.port());
      ASSERT_GE(fd, 0);
      SendAll(fd, request);
      ResetAndClose(fd);
    }
  }
  const Visit visit = VisitOnce(server.port());
  EXPECT_TRUE(visit.answered);
  EXPECT_LT(visit.took, seconds(2));
  ExpectBackToStart(pid, start);
}

// Chat traffic from several participants while the operator saves the
// settings, reloads them and then restarts the server: every post is
// answered once, and the forum holds each posted message exactly once (a
// reload keeps every message; a restart empties the forums, so only what
// was posted after it).
TEST(Faults, OperatorSignalsUnderChatTrafficLoseAndDuplicateNothing) {
  ServerOptions options;
  options.maxMessages = "2000";
  // Three rounds of posters and readers from one address stay entered
  // through the reload: more than an address's default share.
  options.settings = "ParticipantsPerAddress=0\r\n";
  ServerProcess server(options);
  const pid_t pid = ServerPid(server);
  ASSERT_GT(pid, 0);
  const Footprint start = WarmedUp(server, pid);

  struct Post {
    std::string text;
    SteadyClock::time_point sent;
    SteadyClock::time_point answered;
    bool ok = false;
  };
  std::mutex lock;
  std::vector<Post> posts;
  const auto chat = [&](int poster, int count) {
    const std::string name = "Poster" + std::to_string(poster);
    const std::string entered = BodyOf(Exchange(
        server.port(), PostRequest("/Forum.X", "Forum_ID=0&UserName=" + name +
                                                   "&LastRead=0&Message=&User_ID=-1&IconURL=&Private="
                                                   "&Time=NEWUSER&SexAge=F%2F30")));
    const std::string userId = Hidden(entered, "User_ID");
    const std::string time = FormEncoded(Hidden(entered, "Time"));
    for (int i = 0; i < count; ++i) {
      Post post;
      post.text = "m" + std::to_string(poster) + "x" + std::to_string(i) + "y";
      const std::string body = "Forum_ID=0&UserName=" + name + "&LastRead=1&Message=" + post.text +
                               "&User_ID=" + userId + "&IconURL=&Private=&Time=" + time + "&SexAge=F%2F30";
      post.sent = SteadyClock::now();
      const std::string answer = Exchange(server.port(), PostRequest("/Forum.X", body));
      post.answered = SteadyClock::now();
      post.ok = IsWholeAnswer(answer);
      {
        std::lock_guard<std::mutex> guard(lock);
        posts.push_back(post);
      }
      std::this_thread::sleep_for(milliseconds(25));  // traffic that spans the signal
    }
  };
  // Everything the Main Forum holds, as a newcomer's first page lists it.
  const auto stored = [&] {
    const std::string page = BodyOf(Exchange(
        server.port(), PostRequest("/Forum.X", "Forum_ID=0&UserName=Reader&LastRead=0&Message=&User_ID=-1"
                                               "&IconURL=&Private=&Time=NEWUSER&SexAge=F%2F30")));
    std::map<std::string, int> seen;
    const std::regex message("m\\d+x\\d+y");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), message); it != std::sregex_iterator(); ++it) {
      ++seen[it->str()];
    }
    return seen;
  };

  // Posters chat while the operator acts; gives the moment the act began.
  const auto run = [&](int firstPoster, const std::function<void()>& act) {
    std::vector<std::thread> posters;
    for (int p = firstPoster; p < firstPoster + 4; ++p) posters.emplace_back(chat, p, 40);
    std::this_thread::sleep_for(milliseconds(300));
    const auto acted = SteadyClock::now();
    act();
    for (auto& poster : posters) poster.join();
    return acted;
  };

  // Saving the settings disturbs nothing.
  run(0, [&] { server.Signal(SIGUSR2); });
  ASSERT_TRUE(server.WaitForStderr("settings saved", seconds(3)));
  auto seen = stored();
  ASSERT_EQ(posts.size(), 160u);
  for (const Post& post : posts) {
    EXPECT_TRUE(post.ok) << post.text;
    EXPECT_EQ(seen.count(post.text) ? seen[post.text] : 0, 1) << post.text;
  }

  // A reload keeps every message: each post is there once.
  posts.clear();
  run(10, [&] { server.Signal(SIGHUP); });
  ASSERT_TRUE(server.WaitForStderr("SIGHUP: Gabbleton.INI and the templates reloaded", seconds(3)));
  seen = stored();
  ASSERT_EQ(posts.size(), 160u);
  for (const Post& post : posts) {
    EXPECT_TRUE(post.ok) << post.text;
    EXPECT_EQ(seen.count(post.text) ? seen[post.text] : 0, 1) << post.text;
  }

  // A restart keeps exactly what was posted after it.
  posts.clear();
  const auto signalled = run(20, [&] { EXPECT_EQ(RunCtl(server, {"restart"}).status, 0); });
  seen = stored();
  for (const auto& [text, count] : seen) EXPECT_EQ(count, 1) << text;
  ASSERT_EQ(posts.size(), 160u);
  int kept = 0;
  for (const Post& post : posts) {
    EXPECT_TRUE(post.ok) << post.text;
    EXPECT_LE(seen[post.text], 1) << post.text;
    if (post.answered < signalled) {
      EXPECT_EQ(seen[post.text], 0) << post.text;
    }
    // Posted well after the command: the restart had run by then.
    if (post.sent > signalled + milliseconds(500)) {
      EXPECT_EQ(seen[post.text], 1) << post.text;
    }
    kept += seen[post.text];
  }
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 160);
  ExpectBackToStart(pid, start);
}

}  // namespace
}  // namespace gabbleton::e2e
