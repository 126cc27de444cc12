// The headless server's lines on stderr, as the journal keeps them: what it
// serves at start, why it stops, each operator act and who did it, one
// program name per line, and the journal's priorities under systemd.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback port from 10000 to 32000 that nobody listens on now.
int PortInRange() {
  std::mt19937 draw(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = 10000 + static_cast<int>(draw() % 22000);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    if (free) return port;
  }
  return -1;
}

// A headless server of the test's own, so that its stderr outlives it:
// started in a fresh directory on ports drawn again while taken.
class OwnServer {
 public:
  // `settings`: [Gabbleton] lines beside the port; PORT and METRICS in them
  // stand for the drawn ports.
  explicit OwnServer(const std::string& settings, bool journal = false) {
    char pattern[] = "/tmp/gabbleton-log-XXXXXX";
    dir_ = mkdtemp(pattern);
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = PortInRange();
      metricsPort_ = PortInRange();
      std::string lines = std::regex_replace(settings, std::regex("PORT"), std::to_string(port_));
      lines = std::regex_replace(lines, std::regex("METRICS"), std::to_string(metricsPort_));
      std::ofstream(dir_ / "Gabbleton.INI", std::ios::binary)
          << "[Gabbleton]\r\nLogSettings=2\r\nPortNumber=" << port_ << "\r\n" << lines << "[Forums]\r\n";
      Launch(journal);
      if (WaitFor("serving on port", seconds(10))) break;
      const bool taken = Contains(Err(), "address already in use");
      Stop(SIGKILL);
      if (!taken) break;
    }
  }
  ~OwnServer() {
    Stop(SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Err() const { return FileText(dir_ / "stderr.txt"); }
  bool WaitFor(const std::string& text, milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Contains(Err(), text)) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  void Signal(int signal) const { kill(pid_, signal); }
  // Sends the signal and waits for the end: the exit status, -1 when killed.
  int Stop(int signal) {
    if (pid_ < 0) return -1;
    kill(pid_, signal);
    const int status = WaitForProgram(pid_, seconds(10));
    pid_ = -1;
    return status;
  }
  int port() const { return port_; }
  int metricsPort() const { return metricsPort_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  // With `journal`, JOURNAL_STREAM names the stderr file as systemd names
  // its stream: device and inode, which the file keeps when it is opened
  // again for the server.
  void Launch(bool journal) {
    const std::filesystem::path err = dir_ / "stderr.txt";
    std::ofstream(err, std::ios::binary).close();
    struct stat file {};
    stat(err.c_str(), &file);
    if (journal) {
      setenv("JOURNAL_STREAM", (std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino)).c_str(), 1);
    }
    pid_ = StartProgram(GABBLETON_BINARY, dir_, geteuid(), {"--headless"}, dir_ / "stdout.txt", err);
    unsetenv("JOURNAL_STREAM");
  }

  std::filesystem::path dir_;
  int port_ = 0;
  int metricsPort_ = 0;
  pid_t pid_ = -1;
};

TEST(DaemonLog, TheStartLineNamesWhatIsServedAndTheStopLineWhy) {
  for (const int signal : {SIGTERM, SIGINT}) {
    const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    OwnServer server("ListenAddress=127.0.0.1, 127.0.0.2\r\nMetricsAddress=127.0.0.1:METRICS\r\n"
                     "HistoryFile=chat.db\r\n");
    ASSERT_TRUE(server.WaitFor("serving on port", seconds(1))) << server.Err();
    const std::string port = std::to_string(server.port());
    const std::string start = "serving on port " + port + " at 127.0.0.1:" + port + " and 127.0.0.2:" +
                              port + " (headless); metrics on 127.0.0.1:" +
                              std::to_string(server.metricsPort()) + "; history chat.db; settings " +
                              (server.dir() / "Gabbleton.INI").string() + "\n";
    EXPECT_TRUE(std::regex_search(server.Err(), std::regex("(^|\n)gabbleton [0-9]+\\.[0-9]+\\.[0-9]+: " +
                                                           std::regex_replace(start, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"))))
        << server.Err();
    EXPECT_EQ(server.Stop(signal), 0);
    const std::string err = server.Err();
    EXPECT_TRUE(err.ends_with("gabbleton: stopping: " + name + "\n")) << err;
  }
}

TEST(DaemonLog, UnderSystemdEachLineCarriesItsPriority) {
  OwnServer server("", true);
  ASSERT_TRUE(server.WaitFor("serving on port", seconds(1))) << server.Err();
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitFor("server shutdown on", seconds(5))) << server.Err();
  // A file with a problem: the problem and the refusal are warnings.
  std::ofstream(server.dir() / "Gabbleton.INI", std::ios::binary)
      << "[Gabbleton]\r\nPortNumbr=" << server.port() << "\r\n[Forums]\r\n";
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitFor("reload refused", seconds(5))) << server.Err();
  EXPECT_EQ(server.Stop(SIGTERM), 0);

  const std::string err = server.Err();
  EXPECT_TRUE(std::regex_search(err, std::regex("^<6>gabbleton [0-9.]+: serving on port "))) << err;
  EXPECT_TRUE(Contains(err, "\n<6>gabbleton: SIGUSR1: server shutdown on: new connections are refused\n"))
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex("\n<4>gabbleton: Gabbleton\\.INI:2: [^\n]*PortNumbr"))) << err;
  EXPECT_TRUE(Contains(err, "\n<4>gabbleton: SIGHUP: reload refused: ")) << err;
  EXPECT_TRUE(err.ends_with("\n<6>gabbleton: stopping: SIGTERM\n")) << err;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, std::regex("^<[346]>gabbleton[ :]"))) << line;
  }
}

// Each command that changes something is one line naming it and its
// caller's uid; commands that only read leave no line.
TEST(DaemonLog, EachOperatorActIsOneLineWithItsCaller) {
  ServerProcess server;
  const std::string uid = std::to_string(server.uid());
  struct Case {
    std::vector<std::string> command;
    std::string line;  // empty: none
  };
  const std::vector<Case> cases = {
      {{"ban", "203.0.113.7"},
       "gabbleton: ctl ban 203.0.113.7 by uid " + uid +
           ": 203.0.113.7 banned; 'gabbleton ctl save' keeps the list in Gabbleton.INI\n"},
      {{"shutdown", "on"},
       "gabbleton: ctl shutdown on by uid " + uid + ": server shutdown on: new connections are refused\n"},
      {{"forum", "add", "Chess"}, "gabbleton: ctl forum add Chess by uid " + uid + ": forum 1 added; "},
      {{"status"}, ""},
      {{"bans"}, ""},
      {{"messages", "0"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0]);
    const std::size_t before = server.Stderr().size();
    const CtlRun run = RunCtl(server, c.command);
    EXPECT_EQ(run.status, 0) << run.out;
    // The server writes an act's line before it answers: one line, or none.
    const std::string told = server.Stderr().substr(before);
    if (c.line.empty()) {
      EXPECT_EQ(told, "");
    } else {
      EXPECT_TRUE(told.starts_with(c.line)) << told;
      EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    }
  }
  // A refused act did nothing and is no act.
  const std::size_t before = server.Stderr().size();
  EXPECT_EQ(RunCtl(server, {"ban", "127.0.0.011"}).status, 1);
  EXPECT_EQ(server.Stderr().substr(before), "");
}

// A message box's title named the program a second time; now each line
// names it once.
TEST(DaemonLog, AMessageBoxIsOneLineWithOneProgramName) {
  ServerOptions options;
  options.idleLimit = "99999";
  ServerProcess server(options);
  const std::string err = server.Stderr();
  EXPECT_TRUE(Contains(err, "\ngabbleton: Error - Caught in 'LoadSettings' # 6 - Overflow\n") ||
              err.starts_with("gabbleton: Error - Caught in 'LoadSettings' # 6 - Overflow\n"))
      << err;
  EXPECT_FALSE(std::regex_search(err, std::regex("gabbleton: [Gg]abbleton:"))) << err;
}

}  // namespace
}  // namespace gabbleton::e2e
