// Starts the real gabbleton binary in a temporary working directory with a
// generated settings file on a free port, and talks raw HTTP to it over
// 127.0.0.1. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "free_port.h"

namespace gabbleton::e2e {

struct ServerOptions {
  std::string forums;           // lines after "[Forums]", CrLf-ended
  std::string idleLimit = "120";
  std::string maxMessages = "25";
  std::string logSettings = "2";
  std::string showHostName = " 1";
  // More lines of the [Gabbleton] section ("Key=value\r\n" each).
  std::string settings;
  std::vector<std::string> extraArgs;
  // Files to create in the working directory before start: name, content.
  std::vector<std::pair<std::string, std::string>> files;
  // When the tests run as root, the server (and RunCtl for it) runs as
  // nobody, so that file permissions hold for it.
  bool unprivileged = false;
  // A metrics listener on 127.0.0.1, on a port drawn with the server's own
  // and drawn again with it when either is taken: metricsPort() names it.
  bool metrics = false;
};

// The value of a hidden field in a page; "<missing>" when there is none.
std::string Hidden(const std::string& page, const std::string& name);

// A moment some seconds ago in the server's own text form (local time and
// offset), URL-encoded as a form posts it.
std::string NowTextAgo(int seconds);

// The body a forum page's form posts.
std::string ChatBody(const std::string& userName, const std::string& lastRead,
                     const std::string& message, const std::string& userId,
                     const std::string& time, const std::string& forum = "0");

class ServerProcess {
 public:
  explicit ServerProcess(const ServerOptions& options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  // The metrics listener's port, for options.metrics; 0 without.
  int metricsPort() const { return metricsPort_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  void Signal(int signal) const;
  // Ends the server with SIGKILL, as a crash would, and waits for it.
  void Kill();
  // Ends the server (unless it was killed) and starts it again in the same
  // directory, with a settings file written from `options`.
  void Restart(const ServerOptions& options);
  // The user the server runs as.
  uid_t uid() const { return uid_; }
  // Everything the server wrote on stderr so far.
  std::string Stderr() const;
  // Waits until stderr holds `text`; false after the time limit.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  // Writes the settings file for a newly drawn port and starts the server;
  // false when it did not come up.
  bool Start(const ServerOptions& options);
  // Start, drawing a new port while the drawn one turns out to be taken.
  void Launch(const ServerOptions& options);
  // SIGTERM, and a failure unless the server exits cleanly.
  void Stop();

  std::filesystem::path dir_;
  uid_t uid_ = 0;
  int port_ = 0;
  int metricsPort_ = 0;
  pid_t pid_ = -1;
};

// A raw client connection to 127.0.0.1.
class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(const std::string& bytes);
  // Reads until the server closes or the time limit passes.
  std::string ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when the server closed the connection within the limit.
  bool ClosedByServer(std::chrono::milliseconds limit);
  // Reads what arrives within the limit without waiting for the close.
  std::string ReadFor(std::chrono::milliseconds limit);
  void Close();

 private:
  int fd_ = -1;
  bool eof_ = false;
};

// One request on a fresh connection; the answer up to the server's close.
std::string Exchange(int port, const std::string& request);

// The body of a framed answer: what follows the empty line.
std::string BodyOf(const std::string& answer);

// A POST of a form body with the given Content-Length header.
std::string PostRequest(const std::string& path, const std::string& body,
                        const std::string& extraHeaders = "");

// Starts `binary` with args in dir as `uid` (nothing changes when it is the
// test's own), its stdout to `out` and stderr to `err` (one file when they
// are the same); gives its pid.
pid_t StartProgram(const std::string& binary, const std::filesystem::path& dir, uid_t uid,
                   const std::vector<std::string>& args, const std::filesystem::path& out,
                   const std::filesystem::path& err);

// Waits for a started program, killing it after the limit: its exit
// status, -1 when it did not end by itself.
int WaitForProgram(pid_t pid, std::chrono::milliseconds limit);

struct CtlRun {
  int status = -1;  // -1 when it did not end by itself
  std::string out;  // stdout and stderr
};

// `gabbleton ctl ARGS` in the server's working directory, where its control
// socket is; killed after 10 s.
CtlRun RunCtl(const ServerProcess& server, const std::vector<std::string>& args);

}  // namespace gabbleton::e2e
