// Raw loopback connections for the slot and fault tests: chosen source
// addresses, half-closes, resets, crowds of attacking clients, and the server
// process's descriptors and memory as /proc shows them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/harness.h"

namespace gabbleton::e2e {

// A blocking connection to 127.0.0.1 from `source` (an address of
// 127.0.0.0/8, empty for the default); -1 when it cannot connect.
int Dial(int port, const std::string& source = "");

// Sends everything; false when the connection failed.
bool SendAll(int fd, const std::string& bytes);

// Reads until the server closes or the time limit passes.
std::string ReadUntilClose(int fd, std::chrono::milliseconds limit);

// One request on a fresh connection from `source`; the answer up to the
// server's close (at most 5 s); empty when it cannot connect.
std::string Ask(int port, const std::string& request, const std::string& source = "");

// A form's text as a browser posts it (application/x-www-form-urlencoded).
std::string UrlEncode(const std::string& text);

// The text of an attribute value as the page escaped it.
std::string HtmlUnescape(std::string text);

// A stream's text without the lines that keep its people list current
// (entries, departures, the list's heading), for tests of its rows.
std::string WithoutPeopleLines(std::string_view text);
// Only those lines.
std::string PeopleLinesOf(std::string_view text);

// A stream (or the page that stands in for one) read over its own
// connection from `source`; a small receive buffer, set before connecting,
// makes a reader that stops reading fill up soon.
class StreamReader {
 public:
  StreamReader(int port, const std::string& request, const std::string& source = "",
               int receiveBuffer = 0);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Reads until `text` has arrived (`times` times); false when the server
  // closed first or the limit passed.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit);
  bool WaitForCount(const std::string& text, int times, std::chrono::milliseconds limit);
  // Reads until the server closes (or resets); false when the limit passes first.
  bool WaitClosed(std::chrono::milliseconds limit);
  // Reads whatever arrives for this long.
  void ReadFor(std::chrono::milliseconds limit);
  // Whether the stream is still open after reading what comes for this long.
  bool StaysOpen(std::chrono::milliseconds limit);
  const std::string& bytes() const { return bytes_; }
  std::string Headers() const { return bytes_.substr(0, bytes_.find("\r\n\r\n") + 4); }
  bool closed() const { return closed_; }
  void Close();

 private:
  // One read; false when nothing came before `end` or the connection ended.
  bool ReadSome(std::chrono::steady_clock::time_point end);

  int fd_ = -1;
  bool closed_ = false;
  std::string bytes_;
};

// The hidden fields of a form in document order, their values as typed.
using Fields = std::vector<std::pair<std::string, std::string>>;
Fields HiddenFields(const std::string& form);

// A hidden field of a page; "<missing>" when there is none.
std::string FieldOf(const std::string& page, const std::string& name);

// Changes to a form before it is sent: a value for a field, nullopt to leave it out.
using Changes = std::map<std::string, std::optional<std::string>>;

// The body a browser posts for these fields.
std::string FormBody(const Fields& fields, const Changes& changes = {});

// Closes with a reset instead of the orderly close.
void ResetAndClose(int fd);

// Whether an answer is framed and as long as its Content-Length says.
bool IsWholeAnswer(const std::string& answer);

// One GET on a fresh connection: whether a whole answer came, and how long it took.
struct Visit {
  bool answered = false;
  std::chrono::milliseconds took{0};
};
Visit VisitOnce(int port, const std::string& path = "/Ad/", const std::string& source = "");

// The id of the server process running in the directory.
pid_t ServerPid(const ServerProcess& server);
// Open descriptors and resident memory (KB) of a process.
int OpenDescriptors(pid_t pid);
long ResidentKb(pid_t pid);

// Raises this process's soft descriptor limit to at least `wanted` (up to the hard limit).
void RaiseDescriptorLimit(std::size_t wanted);

// What the clients of a crowd do.
enum class CrowdKind {
  // Connect, then trickle one byte of an endless header section every 3
  // seconds (half of them) or send nothing; connect again 50 ms after the
  // server closes them.
  Slow,
  // Connect all together, stay silent for 2.2 to 3 seconds, close and
  // connect again at once, round after round.
  Silent,
  // Send a whole request that gets no answer (a POST to an unknown path, or
  // a forum form without its fields), and again on a new connection as soon
  // as the server closes the last one.
  Unanswered,
};

// A crowd of attacking clients, spread over the given source addresses.
// Runs on its own thread until Stop().
class ClientCrowd {
 public:
  ClientCrowd(int port, CrowdKind kind, int clients, std::vector<std::string> sources);
  ~ClientCrowd();
  ClientCrowd(const ClientCrowd&) = delete;
  ClientCrowd& operator=(const ClientCrowd&) = delete;
  void Stop();
  int connects() const { return connects_; }
  // Connections on which the server sent anything.
  int answered() const { return answered_; }

 private:
  struct Member;
  void Run();
  void Connect(Member& member);
  void Drop(Member& member, std::chrono::milliseconds again);

  int port_;
  CrowdKind kind_;
  int clients_;
  std::vector<std::string> sources_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace gabbleton::e2e
