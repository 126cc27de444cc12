#include "e2e/raw_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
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

StreamReader::StreamReader(int port, const std::string& request, const std::string& source,
                           int receiveBuffer) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  }
  const sockaddr_in remote = Loopback(port);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0 ||
      !SendAll(fd_, request)) {
    closed_ = true;
  }
}

StreamReader::~StreamReader() { Close(); }

void StreamReader::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool StreamReader::WaitFor(std::string_view text, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (bytes_.find(text) == std::string::npos) {
    if (!ReadSome(end)) return false;
  }
  return true;
}

bool StreamReader::WaitForCount(const std::string& text, int times, std::chrono::milliseconds limit) {
  const auto count = [&] {
    int found = 0;
    for (auto at = bytes_.find(text); at != std::string::npos; at = bytes_.find(text, at + 1)) ++found;
    return found;
  };
  const auto end = Clock::now() + limit;
  while (count() < times) {
    if (!ReadSome(end)) return false;
  }
  return true;
}

bool StreamReader::WaitClosed(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!closed_ && ReadSome(end)) {
  }
  return closed_;
}

void StreamReader::ReadFor(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (ReadSome(end)) {
  }
}

bool StreamReader::StaysOpen(std::chrono::milliseconds limit) {
  ReadFor(limit);
  return !closed_;
}

bool StreamReader::ReadSome(Clock::time_point end) {
  if (closed_ || fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buffer[65536];
  const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  bytes_.append(buffer, static_cast<std::size_t>(n));
  return true;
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

struct ClientCrowd::Member {
  int fd = -1;
  std::string source;
  bool trickles = false;  // Slow: one byte every few seconds, else silent
  bool requestSent = false;
  bool answered = false;
  std::size_t sent = 0;
  std::string request;  // Unanswered: what it sends
  Clock::time_point next;  // when it connects again, trickles, or gives up connecting
};

ClientCrowd::ClientCrowd(int port, CrowdKind kind, int clients, std::vector<std::string> sources)
    : port_(port), kind_(kind), clients_(clients), sources_(std::move(sources)) {
  thread_ = std::thread([this] { Run(); });
}

ClientCrowd::~ClientCrowd() { Stop(); }

void ClientCrowd::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ClientCrowd::Connect(Member& member) {
  member.fd = Socket(member.source);
  member.sent = 0;
  member.requestSent = false;
  member.answered = false;
  if (member.fd < 0) return;
  fcntl(member.fd, F_SETFL, O_NONBLOCK);
  const sockaddr_in address = Loopback(port_);
  connect(member.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  member.next = Clock::now() + std::chrono::seconds(3);
  ++connects_;
}

void ClientCrowd::Drop(Member& member, std::chrono::milliseconds again) {
  if (member.answered) ++answered_;
  close(member.fd);
  member.fd = -1;
  member.next = Clock::now() + again;
}

void ClientCrowd::Run() {
  using std::chrono::milliseconds;
  // An endless request: the header section never ends.
  const std::string drip = "POST /Forum.X HTTP/1.0\r\nX-Slow: ";
  const std::string unanswered[] = {
      "POST /Nothing HTTP/1.0\r\nContent-Length: 7\r\n\r\na=1&b=2",
      "POST /Forum.X HTTP/1.0\r\nContent-Length: 23\r\n\r\nForum_ID=0&UserName=Ann",
  };
  std::vector<Member> crowd(static_cast<std::size_t>(clients_));
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    crowd[i].source = sources_.empty() ? "" : sources_[i % sources_.size()];
    crowd[i].trickles = i % 2 == 0;
    crowd[i].request = unanswered[i % 2];
    crowd[i].next = Clock::now();
  }
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> silence(2200, 3000);
  auto roundEnd = Clock::now();
  while (!stop_) {
    const auto now = Clock::now();
    if (kind_ == CrowdKind::Silent && now >= roundEnd) {
      for (Member& m : crowd) {
        if (m.fd >= 0) Drop(m, milliseconds(0));
      }
      for (Member& m : crowd) Connect(m);
      roundEnd = now + milliseconds(silence(random));
    }
    std::vector<pollfd> polled;
    std::vector<Member*> owners;
    for (Member& m : crowd) {
      if (m.fd < 0) {
        if (kind_ != CrowdKind::Silent && now >= m.next) Connect(m);
        if (m.fd < 0) continue;
      }
      short events = POLLIN;
      if (kind_ == CrowdKind::Slow && m.trickles && now >= m.next) {
        const char byte = m.sent < drip.size() ? drip[m.sent] : 'x';
        if (send(m.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++m.sent;
        m.next = now + std::chrono::seconds(3);
      }
      if (kind_ == CrowdKind::Unanswered && !m.requestSent) {
        if (now >= m.next) {  // never connected: try again
          Drop(m, milliseconds(0));
          continue;
        }
        events = POLLOUT;
      }
      polled.push_back({m.fd, events, 0});
      owners.push_back(&m);
    }
    if (poll(polled.data(), polled.size(), 20) <= 0) continue;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Member& m = *owners[i];
      if (polled[i].revents == 0) continue;
      if (polled[i].events == POLLOUT && (polled[i].revents & POLLOUT) != 0) {
        m.requestSent = SendAll(m.fd, m.request);
        if (!m.requestSent) Drop(m, milliseconds(0));
        continue;
      }
      char buffer[4096];
      const ssize_t n = recv(m.fd, buffer, sizeof(buffer), 0);
      if (n > 0) m.answered = true;
      if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
      // Closed by the server: back shortly, or in the next round.
      Drop(m, milliseconds(kind_ == CrowdKind::Slow ? 50 : 0));
    }
  }
  for (Member& m : crowd) {
    if (m.fd >= 0) Drop(m, std::chrono::milliseconds(0));
  }
}

std::string Ask(int port, const std::string& request, const std::string& source) {
  const int fd = Dial(port, source);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string answer = ReadUntilClose(fd, std::chrono::seconds(5));
  close(fd);
  return answer;
}

std::string UrlEncode(const std::string& text) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '*') {
      encoded.push_back(c);
    } else if (c == ' ') {
      encoded.push_back('+');
    } else {
      encoded.append({'%', Hex[byte >> 4], Hex[byte & 15]});
    }
  }
  return encoded;
}

std::string HtmlUnescape(std::string text) {
  static constexpr std::string_view entities[][2] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, entity.size(), plain);
    }
  }
  return text;
}

Fields HiddenFields(const std::string& form) {
  static const std::regex hidden("<input type=\"hidden\" name=\"([^\"]*)\" value=\"([^\"]*)\">");
  Fields fields;
  for (std::sregex_iterator it(form.begin(), form.end(), hidden), end; it != end; ++it) {
    fields.emplace_back((*it)[1].str(), HtmlUnescape((*it)[2].str()));
  }
  return fields;
}

std::string FieldOf(const std::string& page, const std::string& name) {
  for (const auto& [field, value] : HiddenFields(page)) {
    if (field == name) return value;
  }
  return "<missing>";
}

std::string FormBody(const Fields& fields, const Changes& changes) {
  std::string body;
  for (const auto& [name, value] : fields) {
    std::optional<std::string> sent = value;
    if (const auto change = changes.find(name); change != changes.end()) sent = change->second;
    if (!sent) continue;
    if (!body.empty()) body.push_back('&');
    body.append(name).append("=").append(UrlEncode(*sent));
  }
  return body;
}

namespace {

bool IsPeopleLine(std::string_view line) {
  return line.find(" data-person=\"") != std::string_view::npos ||
         line.find(" data-people=\"") != std::string_view::npos;
}

std::string LinesWhere(std::string_view text, bool people) {
  std::string kept;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    if (IsPeopleLine(line) == people) kept.append(line);
    text.remove_prefix(line.size());
  }
  return kept;
}

}  // namespace

std::string WithoutPeopleLines(std::string_view text) { return LinesWhere(text, false); }
std::string PeopleLinesOf(std::string_view text) { return LinesWhere(text, true); }

}  // namespace gabbleton::e2e
