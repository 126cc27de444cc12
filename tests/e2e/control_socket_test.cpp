// The control socket under clients that misbehave or are not who they seem:
// a follower that stops reading, connections that never send, a listener of
// another user on the socket's path, a socket file the server cannot remove.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e/harness.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uid_t Nobody = 65534;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A raw connection to a control socket; -1 when none.
int ConnectTo(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes or the limit passes; `closed`
// tells which.
std::string ReadUntilClosed(int fd, milliseconds limit, bool* closed) {
  std::string received;
  *closed = false;
  const auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

// The server's resident memory in KB.
long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct ProcessRun {
  int status = -1;  // -1 when it did not end by itself within 10 s
  std::string err;
};

// The binary with args in dir, as `uid` (the test's own when it is that),
// stdout discarded; killed after 10 s.
ProcessRun RunAs(uid_t uid, const fs::path& dir, const std::vector<std::string>& args) {
  const fs::path err = fs::temp_directory_path() / ("gabbleton-run-" + std::to_string(getpid()));
  fs::remove(err);
  ProcessRun run;
  run.status = WaitForProgram(StartProgram(GABBLETON_BINARY, dir, uid, args,
                                           "/dev/null", err),
                              milliseconds(10000));
  run.err = ReadFile(err);
  fs::remove(err);
  return run;
}

// A follower that stops reading holds at most about a megabyte of the
// server's memory: past that it is dropped, told once on stderr, and what
// was queued for it is given back.
// Under AddressSanitizer freed memory waits in a quarantine before it can be
// given back; the server started meanwhile keeps none, so that its memory
// reads as a plain build's would. Restores the options when it goes.
class NoQuarantine {
 public:
  NoQuarantine() {
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    had_ = options != nullptr;
    if (had_) previous_ = options;
    setenv("ASAN_OPTIONS", (previous_ + (had_ ? ":" : "") + "quarantine_size_mb=0").c_str(), 1);
#endif
  }
  ~NoQuarantine() {
#if defined(__SANITIZE_ADDRESS__)
    if (had_) {
      setenv("ASAN_OPTIONS", previous_.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
#endif
  }
  NoQuarantine(const NoQuarantine&) = delete;
  NoQuarantine& operator=(const NoQuarantine&) = delete;

 private:
  bool had_ = false;
  std::string previous_;
};

TEST(ControlSocketLimits, AFollowerThatStopsReadingIsDroppedAndItsMemoryGivenBack) {
  ServerOptions options;
  options.maxMessages = "200";
  std::optional<NoQuarantine> noQuarantine{std::in_place};
  ServerProcess server(options);
  noQuarantine.reset();
  const std::string longText(4000, 'a');
  Exchange(server.port(), PostRequest("/Forum.X", ChatBody("Ann", "0", "", "-1", "NEWUSER")));
  int newest = 2;  // the welcome, then Ann's entry
  const auto post = [&] {
    Exchange(server.port(), PostRequest("/Forum.X", ChatBody("Ann", std::to_string(newest), longText,
                                                             "1", NowTextAgo(0))));
    ++newest;
  };
  // The forum full, so that the store's own memory is counted before.
  for (int i = 0; i < 250; ++i) post();
  const long before = ResidentKb(server.pid());
  ASSERT_GT(before, 0);

  const int follower = ConnectTo(server.dir() / "gabbleton.sock");
  ASSERT_GE(follower, 0);
  const std::string request = "text messages 0 --follow\n";
  ASSERT_EQ(send(follower, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const std::string dropped = "gabbleton: dropped a control client following forum 0";
  const auto end = steady_clock::now() + std::chrono::seconds(60);
  // Posting goes on until the drop: a fast server can take a great many
  // posts between two of the control socket's half-second rounds.
  for (int i = 0; i < 1000000 && steady_clock::now() < end; ++i) {
    post();
    if (i % 50 == 0 && Contains(server.Stderr(), dropped)) break;
  }
  ASSERT_TRUE(server.WaitForStderr(dropped, milliseconds(5000))) << server.Stderr();
  // What the socket held still arrives, then the end.
  bool closed = false;
  const std::string received = ReadUntilClosed(follower, milliseconds(10000), &closed);
  close(follower);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(received.starts_with("+[")) << received.substr(0, 200);

  long after = ResidentKb(server.pid());
  for (int i = 0; i < 50 && after > before + 4096; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    after = ResidentKb(server.pid());
  }
  RecordProperty("residentKbBefore", std::to_string(before));
  RecordProperty("residentKbAfter", std::to_string(after));
  EXPECT_LE(after, before + 4096) << "before " << before << " KB, after " << after << " KB";
  // Told once; the socket serves on.
  const std::string err = server.Stderr();
  EXPECT_EQ(err.find(dropped), err.rfind(dropped)) << err;
  EXPECT_EQ(RunCtl(server, {"bans"}).status, 0);
}

// Connections that never send a command give their places back after 10 s,
// so that they cannot lock out the operator.
TEST(ControlSocketLimits, SilentConnectionsAreClosedAfterTenSeconds) {
  ServerProcess server;
  const fs::path socket = server.dir() / "gabbleton.sock";
  std::vector<int> silent;
  for (int i = 0; i < 32; ++i) {
    const int fd = ConnectTo(socket);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // A command begun but never ended is silence too.
  ASSERT_EQ(send(silent[0], "text sta", 8, MSG_NOSIGNAL), 8);
  const CtlRun shut = RunCtl(server, {"status"});
  EXPECT_EQ(shut.status, 1);
  EXPECT_EQ(shut.out, "gabbleton ctl: too many control connections\n");

  CtlRun later;
  const auto end = steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 200 && steady_clock::now() < end && later.status != 0; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    later = RunCtl(server, {"bans"});
  }
  EXPECT_EQ(later.status, 0) << later.out;
  for (const int fd : silent) {
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(fd, milliseconds(2000), &closed), "ERR no command within 10 s\n");
    EXPECT_TRUE(closed);
    close(fd);
  }
}

// gabbleton ctl sends nothing to a listener of another user: in a directory
// others can write, anyone could have put a socket on the path.
TEST(ControlSocketPeers, CtlSendsNothingToAnotherUsersListener) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  char pattern[] = "/tmp/gabbleton-impostor-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
  const fs::path path = dir / "gabbleton.sock";
  const fs::path heard = dir / "heard.txt";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t impostor = fork();
  if (impostor == 0) {
    // Listens as nobody, records how many bytes the first client sends.
    close(ready[0]);
    if (setgid(Nobody) != 0 || setuid(Nobody) != 0) _exit(125);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(124);
    chmod(path.c_str(), 0666);
    listen(fd, 4);
    (void)!write(ready[1], "r", 1);
    const int client = accept(fd, nullptr, nullptr);
    std::size_t total = 0;
    for (int i = 0; i < 30; ++i) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    std::ofstream(heard) << total;
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  const ProcessRun run = RunAs(0, dir, {"ctl", "--control", path.string(), "shutdown", "on"});
  int status = 0;
  waitpid(impostor, &status, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "gabbleton ctl: the process on " + path.string() +
                         " runs as nobody, not as root; nothing was sent to it (if it is your "
                         "server, run gabbleton ctl as its user: sudo -u nobody gabbleton ctl ...)\n");
  EXPECT_EQ(ReadFile(heard), "0");
  fs::remove_all(dir);
}

// Root's ctl is refused by its own check before the server's: the server
// runs as nobody here.
TEST(ControlSocketPeers, RootsCtlLeavesAnUnprivilegedServerAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  ServerOptions options;
  options.unprivileged = true;
  ServerProcess server(options);
  ASSERT_EQ(server.uid(), Nobody);
  const ProcessRun run = RunAs(0, server.dir(), {"ctl", "shutdown", "on"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("gabbleton ctl: the process on gabbleton.sock runs as nobody, "
                                  "not as root; nothing was sent to it"))
      << run.err;
  // Its own user is served.
  const CtlRun own = RunCtl(server, {"status"});
  EXPECT_EQ(own.status, 0) << own.out;
  EXPECT_TRUE(Contains(own.out, "server shutdown: off\n")) << own.out;
}

// A server whose directory became unwritable cannot take its socket away:
// it says so as it exits, and the next start says what to do instead of
// "address already in use".
TEST(ControlSocketStart, ASocketFileThatCannotBeRemovedIsToldOfAtExitAndAtTheNextStart) {
  ServerOptions options;
  options.unprivileged = true;
  ServerProcess server(options);
  const fs::path socket = server.dir() / "gabbleton.sock";
  fs::permissions(server.dir(), fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  server.Signal(SIGTERM);
  EXPECT_TRUE(server.WaitForStderr("gabbleton: cannot remove the control socket gabbleton.sock "
                                   "(Permission denied): remove it by hand before the next start\n",
                                   milliseconds(5000)))
      << server.Stderr();
  EXPECT_TRUE(fs::is_socket(socket));

  const ProcessRun next = RunAs(server.uid(), server.dir(), {"--headless"});
  EXPECT_EQ(next.status, 1);
  EXPECT_EQ(next.err,
            "gabbleton: start-up failed: the control socket gabbleton.sock was left by a server "
            "that is gone and cannot be removed (Permission denied): remove the file by hand, or "
            "give this server --control ANOTHER-PATH\n");
  fs::permissions(server.dir(), fs::perms::owner_all);
}

}  // namespace
}  // namespace gabbleton::e2e
