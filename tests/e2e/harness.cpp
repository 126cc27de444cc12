#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace gabbleton::e2e {

namespace {

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

constexpr uid_t NobodyId = 65534;

// In a child about to exec: becomes `uid` (with the same group) unless it is
// that user already.
void BecomeUser(uid_t uid) {
  if (uid == geteuid()) return;
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(125);
}

// The directory and everything in it handed to `uid`.
void HandOver(const std::filesystem::path& dir, uid_t uid) {
  if (uid == geteuid()) return;
  if (chown(dir.c_str(), uid, uid) != 0) throw std::runtime_error("cannot chown " + dir.string());
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (lchown(entry.path().c_str(), uid, uid) != 0) throw std::runtime_error("cannot chown");
  }
}

}  // namespace

std::string Hidden(const std::string& page, const std::string& name) {
  std::smatch match;
  const std::regex field("NAME=\"" + name + "\"(?: SIZE=20)? VALUE=\"([^\"]*)\"");
  return std::regex_search(page, match, field) ? match[1].str() : "<missing>";
}

std::string NowTextAgo(int seconds) {
  const std::time_t t = std::time(nullptr) - seconds;
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d+%H%%3A%M%%3A%S+%%2B%z", &local);
  std::string encoded = text;
  // %z gives its own sign: keep "+" encoded, "-" as it is.
  const auto sign = encoded.find("%2B-");
  if (sign != std::string::npos) encoded.replace(sign, 4, "-");
  const auto plus = encoded.find("%2B+");
  if (plus != std::string::npos) encoded.replace(plus, 4, "%2B");
  return encoded;
}

std::string ChatBody(const std::string& userName, const std::string& lastRead,
                     const std::string& message, const std::string& userId,
                     const std::string& time, const std::string& forum) {
  return "Forum_ID=" + forum + "&UserName=" + userName + "&LastRead=" + lastRead +
         "&Message=" + message + "&User_ID=" + userId + "&IconURL=&Private=&Time=" + time +
         "&SexAge=F%2F30";
}

ServerProcess::ServerProcess(const ServerOptions& options) {
  char pattern[] = "/tmp/gabbleton-e2e-XXXXXX";
  dir_ = mkdtemp(pattern);
  Launch(options);
}

void ServerProcess::Launch(const ServerOptions& options) {
  // The port is free when drawn but bound only later by the server, so
  // another program may take it in between: draw again a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Start(options)) return;
    if (Stderr().find("address already in use") == std::string::npos) break;
    // It failed to start; should it be running after all, it must not be waited for.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  throw std::runtime_error("server did not start: " + Stderr());
}

bool ServerProcess::Start(const ServerOptions& options) {
  port_ = FreePort();
  metricsPort_ = options.metrics ? FreePort() : 0;
  const std::string metrics =
      options.metrics ? "MetricsAddress=127.0.0.1:" + std::to_string(metricsPort_) + "\r\n" : "";
  const std::string ini = "[Gabbleton]\r\nLogSettings=" + options.logSettings +
                          "\r\nPortNumber=" + std::to_string(port_) +
                          "\r\nMaxMessages=" + options.maxMessages +
                          "\r\nHTMLPath=\\\r\nLocalServerName=127.0.0.1\r\nShowHostName=" +
                          options.showHostName + "\r\nIdleLimit=" + options.idleLimit +
                          "\r\nGMTAdjust=-0600\r\n" + metrics + options.settings + "[Forums]\r\n" +
                          options.forums;
  WriteFile(dir_ / "Gabbleton.INI", ini);
  // What an earlier attempt wrote must not be read as this one's start.
  std::filesystem::remove(dir_ / "stderr.txt");
  // A test's own files come last, so a settings file of its own wins.
  for (const auto& [name, content] : options.files) WriteFile(dir_ / name, content);
  uid_ = options.unprivileged && geteuid() == 0 ? NobodyId : geteuid();
  HandOver(dir_, uid_);

  pid_ = fork();
  if (pid_ == 0) {
    chdir(dir_.c_str());
    const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    BecomeUser(uid_);
    std::vector<std::string> args = {GABBLETON_BINARY, "--headless"};
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = Stderr();
    if (text.find("serving on port") != std::string::npos) return true;
    if (text.find("start-up failed") != std::string::npos) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ServerProcess::~ServerProcess() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void ServerProcess::Restart(const ServerOptions& options) {
  Stop();
  Launch(options);
}

void ServerProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 200 && done == 0; ++i) {
      done = waitpid(pid_, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      ADD_FAILURE() << "the server did not exit on SIGTERM";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // A sanitizer report (a leak, say) ends the server with a failure status.
      ADD_FAILURE() << "the server ended with status " << status << ":\n" << Stderr();
    }
  }
  pid_ = -1;
}

void ServerProcess::Signal(int signal) const { kill(pid_, signal); }

std::string ServerProcess::Stderr() const {
  std::ifstream in(dir_ / "stderr.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ServerProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Client::Client(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Client::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string Client::ReadFor(std::chrono::milliseconds limit) {
  std::string received;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!eof_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      eof_ = true;
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

std::string Client::ReadAll(std::chrono::milliseconds limit) { return ReadFor(limit); }

bool Client::ClosedByServer(std::chrono::milliseconds limit) {
  ReadFor(limit);
  return eof_;
}

std::string Exchange(int port, const std::string& request) {
  Client client(port);
  client.Send(request);
  return client.ReadAll();
}

std::string BodyOf(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? answer : answer.substr(end + 4);
}

std::string PostRequest(const std::string& path, const std::string& body,
                        const std::string& extraHeaders) {
  return "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + extraHeaders +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `gabbleton ctl ARGS` in the server's working directory, where its control socket is.
pid_t StartProgram(const std::string& binary, const std::filesystem::path& dir, uid_t uid,
                   const std::vector<std::string>& args, const std::filesystem::path& out,
                   const std::filesystem::path& err) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    // Opened before the user changes: an earlier run's files may be the test's.
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = err == out ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    BecomeUser(uid);
    std::vector<std::string> all = {binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int WaitForProgram(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

CtlRun RunCtl(const ServerProcess& server, const std::vector<std::string>& args) {
  const std::filesystem::path out = server.dir() / "ctl-out.txt";
  std::vector<std::string> all = {"ctl"};
  all.insert(all.end(), args.begin(), args.end());
  CtlRun result;
  result.status = WaitForProgram(
      StartProgram(GABBLETON_BINARY, server.dir(), server.uid(), all, out, out),
      std::chrono::seconds(10));
  std::ifstream in(out, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  result.out = text.str();
  return result;
}

}  // namespace gabbleton::e2e
