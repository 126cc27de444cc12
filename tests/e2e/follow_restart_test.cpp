// `gabbleton ctl messages N --follow` across a restart: a writer posts as
// fast as it can, the operator restarts the server in the middle of it, and
// every message stored before the restart must have reached the follower,
// each once, with no number skipped.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/harness.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How the writer posts: as a visitor of a classic forum page, or as the
// operator through the control socket (conversation pages need a browser's
// session; the operator's post is stored the same way).
enum class Writer { ClassicPage, ControlSocket };

// One classic visitor posting; each post's page shows the rows it stored.
class PageWriter {
 public:
  explicit PageWriter(int port) : port_(port) {
    const std::string page =
        BodyOf(Exchange(port_, PostRequest("/Forum.X", ChatBody("Ann", "0", "", "-1", "NEWUSER"))));
    id_ = Hidden(page, "User_ID");
    lastRead_ = Hidden(page, "LastRead");
  }
  bool entered() const { return id_ != "<missing>" && lastRead_ != "<missing>"; }
  // Whether the answer confirms the text was stored.
  bool Post(const std::string& text) {
    const std::string page = BodyOf(Exchange(
        port_, PostRequest("/Forum.X", ChatBody("Ann", lastRead_, text, id_, NowTextAgo(0)))));
    const std::string lastRead = Hidden(page, "LastRead");
    if (lastRead != "<missing>") lastRead_ = lastRead;
    return page.find("<TD>" + text + "</TD>") != std::string::npos;
  }

 private:
  int port_;
  std::string id_;
  std::string lastRead_;
};

// The operator's `post` on a connection of its own to the control socket.
bool ControlPost(const fs::path& socketPath, const std::string& text) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string request = "text post 0 " + text + "\n";
    const ssize_t sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(request.size())) {
      char buffer[512];
      const auto end = Clock::now() + milliseconds(5000);
      while (Clock::now() < end && answer.find("OK\n") == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  return answer.find("+posted as message ") != std::string::npos && answer.ends_with("OK\n");
}

struct FollowedLine {
  int number;
  std::string text;
};

std::vector<FollowedLine> FollowedLines(const std::string& output) {
  static const std::regex line(R"(\[(\d+)\] [^\n]*?: ([^\n]*))");
  std::vector<FollowedLine> lines;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
       it != std::sregex_iterator(); ++it) {
    lines.push_back({std::stoi((*it)[1].str()), (*it)[2].str()});
  }
  return lines;
}

struct Case {
  const char* what;
  std::string settings;
  std::string maxMessages;
  Writer writer;
  bool emptied;  // the restart empties the forum, so numbering starts again
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class FollowAcrossRestart : public ::testing::TestWithParam<Case> {};

TEST_P(FollowAcrossRestart, EveryMessageStoredBeforeTheRestartReachesTheFollower) {
  const Case& c = GetParam();
  ServerOptions options;
  options.settings = c.settings;
  options.maxMessages = c.maxMessages;
  options.logSettings = "0";
  ServerProcess server(options);

  const fs::path out = server.dir() / "follow-out.txt";
  const pid_t follower = StartProgram(GABBLETON_BINARY, server.dir(), server.uid(),
                                      {"ctl", "messages", "0", "--follow"}, out,
                                      server.dir() / "follow-err.txt");
  for (int i = 0; i < 250 && ReadFile(out).find("Welcome !") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_NE(ReadFile(out).find("Welcome !"), std::string::npos);

  std::set<std::string> confirmed;
  std::atomic<bool> stop = false;
  std::atomic<int> confirmedBeforeRestart = 0;
  std::thread writer([&] {
    std::optional<PageWriter> page;
    if (c.writer == Writer::ClassicPage) {
      page.emplace(server.port());
      if (!page->entered()) return;
    }
    const auto end = Clock::now() + milliseconds(5000);
    for (int n = 1; n <= 100000 && !stop && Clock::now() < end; ++n) {
      const std::string text = "post-" + std::to_string(n);
      const bool stored = c.writer == Writer::ClassicPage
                              ? page->Post(text)
                              : ControlPost(server.dir() / "gabbleton.sock", text);
      if (stored) confirmed.insert(text);
      confirmedBeforeRestart = static_cast<int>(confirmed.size());
    }
  });
  std::this_thread::sleep_for(milliseconds(500));
  const int beforeRestart = confirmedBeforeRestart;
  const CtlRun restart = RunCtl(server, {"restart"});
  // A few more posts, so the restart falls among them rather than after.
  std::this_thread::sleep_for(milliseconds(50));
  stop = true;
  writer.join();
  EXPECT_EQ(restart.status, 0) << restart.out;
  EXPECT_GE(beforeRestart, 20) << "the writer hardly posted before the restart";

  // The follower outlives the restart and still receives what comes after it.
  EXPECT_EQ(RunCtl(server, {"post", "0", "after-the-restart"}).status, 0);
  std::string output;
  auto missing = [&] {
    std::set<std::string> seen;
    for (const FollowedLine& line : FollowedLines(output)) seen.insert(line.text);
    int count = seen.count("after-the-restart") ? 0 : 1;
    for (const std::string& text : confirmed) count += seen.count(text) ? 0 : 1;
    return count;
  };
  for (int i = 0; i < 250; ++i) {
    output = ReadFile(out);
    if (missing() == 0) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(waitpid(follower, nullptr, WNOHANG), 0) << "the follower was closed";
  kill(follower, SIGTERM);
  WaitForProgram(follower, milliseconds(5000));

  const std::vector<FollowedLine> lines = FollowedLines(output);
  std::map<std::string, int> times;
  for (const FollowedLine& line : lines) ++times[line.text];
  int lost = 0;
  for (const std::string& text : confirmed) {
    if (times[text] != 1) ++lost;
    EXPECT_EQ(times[text], 1) << text << " of " << confirmed.size() << " confirmed posts";
    if (lost > 5) break;
  }
  EXPECT_EQ(times["after-the-restart"], 1);
  // Numbers rise by one from the welcome on; only an emptying restart starts
  // them again, from the new welcome. A skipped number is a stored message
  // the follower never got.
  int restarts = 0;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().number, 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].number == lines[i - 1].number + 1) continue;
    if (c.emptied && lines[i].number == 1 && lines[i].text == "Welcome !" && restarts == 0) {
      ++restarts;
      continue;
    }
    ADD_FAILURE() << "[" << lines[i].number << "] " << lines[i].text << " follows ["
                  << lines[i - 1].number << "] " << lines[i - 1].text;
    break;
  }
  EXPECT_EQ(restarts, c.emptied ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FollowAcrossRestart,
    ::testing::Values(
        Case{"classic page, room for every post", "", "20000", Writer::ClassicPage, true},
        Case{"classic page, a store of 25", "", "25", Writer::ClassicPage, true},
        Case{"conversation mode keeps the forum", "Conversation=1\r\n", "20000",
             Writer::ControlSocket, false}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name.push_back(*p);
      }
      return name;
    });

}  // namespace
}  // namespace gabbleton::e2e
