#include "e2e/raw_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace gabbleton::e2e {

namespace {

using Clock = std::chrono::steady_clock;

int Socket(const std::string& source) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || source.empty()) return fd;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int Dial(int port, const std::string& source) {
  const int fd = Socket(source);
  if (fd < 0) return -1;
  const sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReadUntilClose(int fd, std::chrono::milliseconds limit) {
  std::string received;
  const auto end = Clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[16384];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

void ResetAndClose(int fd) {
  linger option{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
  close(fd);
}

bool IsWholeAnswer(const std::string& answer) {
  const auto head = answer.find("\r\n\r\n");
  const auto length = answer.find("Content-Length: ");
  if (head == std::string::npos || length == std::string::npos || length > head) return false;
  return answer.size() - head - 4 == std::stoul(answer.substr(length + 16));
}

Visit VisitOnce(int port, const std::string& path, const std::string& source) {
  const auto start = Clock::now();
  Visit visit;
  const int fd = Dial(port, source);
  if (fd >= 0) {
    SendAll(fd, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string answer = ReadUntilClose(fd, std::chrono::seconds(5));
    close(fd);
    visit.answered = IsWholeAnswer(answer);
  }
  visit.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return visit;
}

pid_t ServerPid(const ServerProcess& server) {
  const auto dir = std::filesystem::canonical(server.dir());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "cwd", error) == dir) return std::stoi(name);
  }
  return -1;
}

int OpenDescriptors(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void RaiseDescriptorLimit(std::size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

SlowClientCrowd::SlowClientCrowd(int port, int clients, std::vector<std::string> sources)
    : port_(port), clients_(clients), sources_(std::move(sources)) {
  thread_ = std::thread([this] { Run(); });
}

SlowClientCrowd::~SlowClientCrowd() { Stop(); }

void SlowClientCrowd::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void SlowClientCrowd::Run() {
  struct Attacker {
    int fd = -1;
    std::string source;
    bool trickles = false;  // one byte every few seconds, else silent
    std::size_t sent = 0;
    Clock::time_point next;
  };
  // An endless request: the header section never ends.
  const std::string drip = "POST /Forum.X HTTP/1.0\r\nX-Slow: ";
  const sockaddr_in address = Loopback(port_);
  std::vector<Attacker> crowd(static_cast<std::size_t>(clients_));
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    crowd[i].source = sources_.empty() ? "" : sources_[i % sources_.size()];
    crowd[i].trickles = i % 2 == 0;
    crowd[i].next = Clock::now();
  }
  const auto connectOne = [&](Attacker& a) {
    a.fd = Socket(a.source);
    a.sent = 0;
    if (a.fd < 0) return;
    fcntl(a.fd, F_SETFL, O_NONBLOCK);
    connect(a.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    a.next = Clock::now() + std::chrono::seconds(3);
    ++connects_;
  };
  while (!stop_) {
    const auto now = Clock::now();
    std::vector<pollfd> polled;
    std::vector<Attacker*> owners;
    for (Attacker& a : crowd) {
      if (a.fd < 0) {
        if (now >= a.next) connectOne(a);
        continue;
      }
      if (a.trickles && now >= a.next) {
        const char byte = a.sent < drip.size() ? drip[a.sent] : 'x';
        if (send(a.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++a.sent;
        a.next = now + std::chrono::seconds(3);
      }
      polled.push_back({a.fd, POLLIN, 0});
      owners.push_back(&a);
    }
    if (poll(polled.data(), polled.size(), 20) <= 0) continue;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = recv(polled[i].fd, buffer, sizeof(buffer), 0);
      if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
      // Closed by the server: take a slot again shortly.
      close(owners[i]->fd);
      owners[i]->fd = -1;
      owners[i]->next = Clock::now() + std::chrono::milliseconds(50);
    }
  }
  for (Attacker& a : crowd) {
    if (a.fd >= 0) close(a.fd);
  }
}

}  // namespace gabbleton::e2e
