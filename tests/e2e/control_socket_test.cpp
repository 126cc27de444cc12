// The control socket under clients that misbehave or are not who they seem:
// a follower that stops reading, connections that never send, a listener of
// another user on the socket's path, a socket file the server cannot remove.
#include <fcntl.h>
#include <grp.h>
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
#include <string>
#include <thread>
#include <vector>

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
  // Root may control another user's server, but not on a path where anyone
  // could have put the socket.
  EXPECT_EQ(run.err, "gabbleton ctl: the process on " + path.string() +
                         " runs as nobody, and others than nobody and root may write " +
                         dir.string() +
                         ", so anyone could have put it there; nothing was sent to it\n");
  EXPECT_EQ(ReadFile(heard), "0");
  fs::remove_all(dir);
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

constexpr uid_t Daemon = 1;

struct CtlOutput {
  int status = -1;  // -1 when it did not end by itself within 10 s
  std::string out;
  std::string err;
};

// `gabbleton ctl ARGS` as `uid` in `dir`, with GABBLETON_CONTROL set to
// `variable`, or unset when there is none.
CtlOutput CtlWith(uid_t uid, const fs::path& dir, const std::optional<std::string>& variable,
                  const std::vector<std::string>& args) {
  const fs::path base = fs::temp_directory_path() / ("gabbleton-ctl-" + std::to_string(getpid()));
  const fs::path out = base.string() + ".out";
  const fs::path err = base.string() + ".err";
  std::vector<std::string> all;
  if (variable) {
    all = {"GABBLETON_CONTROL=" + *variable};
  } else {
    all = {"-u", "GABBLETON_CONTROL"};
  }
  all.insert(all.end(), {GABBLETON_BINARY, "ctl"});
  all.insert(all.end(), args.begin(), args.end());
  CtlOutput run;
  run.status =
      WaitForProgram(StartProgram("/usr/bin/env", dir, uid, all, out, err), milliseconds(10000));
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

// The port a server's `ctl status` names; 0 when it names none.
int StatusPort(const CtlOutput& run) {
  const std::size_t at = run.out.find("port: ");
  return at == std::string::npos ? 0 : std::atoi(run.out.c_str() + at + 6);
}

// GABBLETON_CONTROL as the servers started meanwhile see it; unset again
// when it goes.
class ControlVariable {
 public:
  explicit ControlVariable(const std::string& path) {
    setenv("GABBLETON_CONTROL", path.c_str(), 1);
  }
  ~ControlVariable() { unsetenv("GABBLETON_CONTROL"); }
  ControlVariable(const ControlVariable&) = delete;
  ControlVariable& operator=(const ControlVariable&) = delete;
};

// A directory made for a test, removed with what it holds when it goes.
class MadeDirectory {
 public:
  explicit MadeDirectory(fs::path path) : path_(std::move(path)) {}
  ~MadeDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  MadeDirectory(const MadeDirectory&) = delete;
  MadeDirectory& operator=(const MadeDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// GABBLETON_CONTROL names the socket for the server and for ctl; --control
// wins over it on both sides, and the variable wins over the working
// directory's socket.
TEST(ControlSocketPlace, TheVariableNamesTheSocketForServerAndCtl) {
  char pattern[] = "/tmp/gabbleton-place-XXXXXX";
  const MadeDirectory run{mkdtemp(pattern)};
  const std::string named = (run.path() / "named.sock").string();
  const std::string ignored = (run.path() / "ignored.sock").string();
  std::optional<ServerProcess> byVariable;
  std::optional<ServerProcess> byFlag;
  {
    const ControlVariable variable(named);
    byVariable.emplace();
  }
  {
    const ControlVariable variable(ignored);
    ServerOptions options;
    options.extraArgs = {"--control", "gabbleton.sock"};
    byFlag.emplace(options);
  }
  EXPECT_TRUE(fs::is_socket(named));
  EXPECT_FALSE(fs::exists(byVariable->dir() / "gabbleton.sock"));
  EXPECT_TRUE(fs::is_socket(byFlag->dir() / "gabbleton.sock"));
  EXPECT_FALSE(fs::exists(ignored));

  const std::string flagged = (byFlag->dir() / "gabbleton.sock").string();
  struct Case {
    std::string name;
    fs::path dir;
    std::optional<std::string> variable;
    std::vector<std::string> args;
    int port;  // of the server that answers
  };
  const std::vector<Case> cases = {
      {"the variable, anywhere", "/", named, {"status"}, byVariable->port()},
      {"--control over the variable", "/", named, {"--control", flagged, "status"}, byFlag->port()},
      {"the variable over this directory's", byFlag->dir(), named, {"status"}, byVariable->port()},
      {"this directory's without it", byFlag->dir(), std::nullopt, {"status"}, byFlag->port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CtlOutput ctl = CtlWith(geteuid(), c.dir, c.variable, c.args);
    EXPECT_EQ(ctl.status, 0) << ctl.err;
    EXPECT_EQ(StatusPort(ctl), c.port) << ctl.out;
  }
  // A variable naming no socket is not passed over for this directory's.
  const CtlOutput nowhere = CtlWith(geteuid(), byFlag->dir(), ignored, {"status"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err,
            "gabbleton ctl: no server answers on " + ignored + " (No such file or directory)\n");
  // With nothing here and no packaged server, ctl says where it looked.
  if (!fs::exists("/run/gabbleton/gabbleton.sock")) {
    const CtlOutput none = CtlWith(geteuid(), byVariable->dir(), std::nullopt, {"status"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err,
              "gabbleton ctl: no server answers on gabbleton.sock (No such file or directory), nor "
              "on /run/gabbleton/gabbleton.sock: name its socket with --control PATH or "
              "GABBLETON_CONTROL\n");
  }
}

// As the package runs it: the server as its own unprivileged user, its
// socket in /run/gabbleton/ named by the unit's GABBLETON_CONTROL. Root's
// ctl finds it from any directory without being told, and the server takes
// root's commands; another unprivileged user is refused by ctl's check and,
// with the socket's mode widened by hand, by the server's.
TEST(ControlSocketPlace, RootReachesThePackagedServerAndOthersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server and ctl as other users";
  const fs::path place = "/run/gabbleton";
  if (fs::exists(place)) GTEST_SKIP() << place << " exists: a server of this machine may use it";
  std::error_code made;
  if (!fs::create_directory(place, made)) {
    GTEST_SKIP() << "cannot make " << place << ": " << made.message();
  }
  const MadeDirectory removed{place};
  ASSERT_EQ(chown(place.c_str(), Nobody, Nobody), 0);
  fs::permissions(place, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const std::string socket = (place / "gabbleton.sock").string();
  std::optional<ServerProcess> server;
  {
    const ControlVariable variable(socket);
    ServerOptions options;
    options.unprivileged = true;
    server.emplace(options);
  }
  ASSERT_EQ(server->uid(), Nobody);
  ASSERT_TRUE(fs::is_socket(socket));

  char pattern[] = "/tmp/gabbleton-elsewhere-XXXXXX";
  const MadeDirectory elsewhere{mkdtemp(pattern)};
  const CtlOutput shut = CtlWith(0, elsewhere.path(), std::nullopt, {"shutdown", "on"});
  EXPECT_EQ(shut.status, 0) << shut.err;
  const CtlOutput status = CtlWith(0, elsewhere.path(), std::nullopt, {"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(StatusPort(status), server->port()) << status.out;
  EXPECT_TRUE(Contains(status.out, "server shutdown: on\n")) << status.out;

  // Another unprivileged user: ctl sends nothing to a listener of neither
  // its own user nor root.
  ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
  const CtlOutput other = CtlWith(Daemon, "/", socket, {"shutdown", "off"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "gabbleton ctl: the process on " + socket +
                           " runs as nobody, not as daemon or root; nothing was sent to it (if it is "
                           "your server, run gabbleton ctl as root or as its user: sudo -u nobody "
                           "gabbleton ctl ...)\n");
  // The server's own check, reached by a client of that user that sends anyway.
  int answer[2];
  ASSERT_EQ(pipe(answer), 0);
  const pid_t client = fork();
  if (client == 0) {
    close(answer[0]);
    if (setgroups(0, nullptr) != 0 || setgid(Daemon) != 0 || setuid(Daemon) != 0) _exit(125);
    const int fd = ConnectTo(socket);
    if (fd < 0) _exit(124);
    const std::string request = "text shutdown off\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    bool closed = false;
    const std::string said = ReadUntilClosed(fd, milliseconds(5000), &closed);
    (void)!write(answer[1], said.data(), said.size());
    _exit(closed ? 0 : 123);
  }
  close(answer[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = read(answer[0], buffer, sizeof(buffer))) > 0;) {
    said.append(buffer, static_cast<std::size_t>(n));
  }
  close(answer[0]);
  int exited = 0;
  waitpid(client, &exited, 0);
  EXPECT_TRUE(WIFEXITED(exited) && WEXITSTATUS(exited) == 0) << exited;
  EXPECT_EQ(said, "ERR permission denied: only the server's own user or root may control it\n");
  const CtlOutput still = CtlWith(0, elsewhere.path(), std::nullopt, {"status"});
  EXPECT_TRUE(Contains(still.out, "server shutdown: on\n")) << still.out;
  // The server's own user is served as before.
  const CtlRun own = RunCtl(*server, {"--control", socket, "status"});
  EXPECT_EQ(own.status, 0) << own.out;
  server.reset();
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace gabbleton::e2e
