#include "stats/metrics.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "common/trim.h"
#include "config/settings_file.h"
#include "conversation/listeners.h"
#include "server/address_text.h"

namespace gabbleton {

namespace {

// Slots 1..100 carry connections (slot 100 is never drawn, yet counted if
// ever taken).
int BusySlots(Server& server) {
  int busy = 0;
  for (int slot = 1; slot < ConnectionSlots; ++slot) {
    if (server.sockets.State(slot) != StateClosed) ++busy;
  }
  return busy;
}

// Writes one metric family: its help, its type, then its samples.
class MetricsWriter {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void Sample(std::int64_t value) { Sample({}, {}, value); }
  void Sample(std::string_view label, std::string_view value, std::int64_t number) {
    text_.append(name_);
    if (!label.empty()) {
      text_.append("{").append(label).append("=\"").append(MetricsLabelValue(value)).append("\"}");
    }
    text_.append(" ").append(std::to_string(number)).append("\n");
  }
  std::string Text() { return std::move(text_); }

 private:
  std::string name_;
  std::string text_;
};

struct ForumFigures {
  std::string name;
  std::int64_t participants = 0;
  std::int64_t messages = 0;
};

// The listed forums by name. Two forums may carry one name; a series is
// named by its labels, so theirs are added up under it.
std::vector<ForumFigures> ListedForums(const Server& server) {
  std::vector<ForumFigures> forums;
  const auto& list = server.settings.ForumsList;
  const std::size_t listed = std::min<std::size_t>(list.size(), StoreForums);
  for (std::size_t id = 0; id < listed; ++id) {
    const std::string name(TrimSpaces(list[id]));
    auto found = std::find_if(forums.begin(), forums.end(),
                              [&name](const ForumFigures& f) { return f.name == name; });
    if (found == forums.end()) found = forums.insert(forums.end(), ForumFigures{name});
    if (id < server.state.ForumParticipants.size()) {
      found->participants += server.state.ForumParticipants[id].Count;
    }
    if (id < server.state.ForumMessages.size()) {
      const ForumMessageList& messages = server.state.ForumMessages[id];
      found->messages += std::count_if(messages.begin(), messages.end(),
                                       [](const StoredMessage& m) { return !m.Removed; });
    }
  }
  return forums;
}

// The length of the UTF-8 sequence at `at`, or 0 when none starts there.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

bool IsUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string StatusLine(std::string_view version, std::string_view status) {
  return std::string(version).append(" ").append(status).append("\r\n");
}

std::string Answer(std::string_view version, std::string_view status, std::string_view contentType,
                   std::string_view body, bool withBody, std::string_view extraHeaders = {}) {
  std::string answer = StatusLine(version, status);
  answer.append("Content-Type: ").append(contentType).append("\r\n");
  answer.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  answer.append("Cache-Control: no-store\r\n");
  answer.append(extraHeaders);
  answer.append("Connection: close\r\n\r\n");
  if (withBody) answer.append(body);
  return answer;
}

constexpr std::string_view PlainType = "text/plain; charset=utf-8";
constexpr std::string_view MetricsType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

MetricsEndpoint ReadMetricsAddress(const std::string& setting) {
  const std::string_view text = TrimSpaces(setting);
  const std::size_t colon = text.rfind(':');
  std::optional<std::string> address;
  int port = 0;
  if (colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    const std::string_view digits = text.substr(colon + 1);
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    // An IPv6 address is written in brackets, so its own colons are never
    // taken for the port's.
    if (bracketed || host.find(':') == std::string_view::npos) address = CanonicalAddress(host);
    const bool number = !digits.empty() && digits.size() <= 5 &&
                        digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (number) port = std::stoi(std::string(digits));
  }
  if (!address || port < 1 || port > 65535) {
    throw Failure("MetricsAddress \"" + setting + "\" in " + SettingsFileName +
                  " is not an address and port (for example 127.0.0.1:9101 or [::1]:9101).");
  }
  return {*address, port};
}

std::string MetricsLabelValue(std::string_view text) {
  const bool utf8 = IsUtf8(text);
  std::string value;
  value.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      value.append("\\\\");
    } else if (c == '"') {
      value.append("\\\"");
    } else if (c == '\n') {
      value.append("\\n");
    } else if (byte >= 0x80 && !utf8) {
      value.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      value.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    } else {
      value.push_back(c);
    }
  }
  return value;
}

std::string MetricsText(Server& server, const ProcessFigures& figures) {
  const ServerState& state = server.state;
  MetricsWriter out;
  out.Family("gabbleton_build_info", "gauge", "The running version, as its label; always 1.");
  out.Sample("version", state.ServerVersion, 1);

  out.Family("gabbleton_connections_served_total", "counter",
             "Connections that took a serving slot since the server started or was last restarted.");
  out.Sample(state.TotalConnections);
  out.Family("gabbleton_slots_busy", "gauge", "Serving slots holding a connection (99 may be drawn).");
  out.Sample(BusySlots(server));
  out.Family("gabbleton_connections_waiting", "gauge",
             "Connections outside the slots, waiting for their whole request or for a free slot.");
  out.Sample(server.sockets.Waiting());
  out.Family("gabbleton_connections_lingering", "gauge",
             "Closed connections still draining what their peer sends.");
  out.Sample(figures.lingering);
  out.Family("gabbleton_connections_refused_total", "counter",
             "Connections refused or dropped before they were served, by reason.");
  const std::pair<std::string_view, std::int64_t> refusals[] = {
      {"shutdown", state.RefusedShutdown},          {"banned", state.RefusedBanned},
      {"address_share", state.RefusedAddressShare}, {"oversized", state.DroppedOversized},
      {"wait_timeout", state.DroppedWaitTimeout},   {"descriptors", state.DroppedForDescriptors},
  };
  for (const auto& [reason, count] : refusals) out.Sample("reason", reason, count);
  out.Family("gabbleton_sent_bytes_total", "counter", "Bytes of answers handed to the visitors' connections.");
  out.Sample(static_cast<std::int64_t>(state.TotalBytesSent));

  const std::vector<ForumFigures> forums = ListedForums(server);
  out.Family("gabbleton_forum_participants", "gauge", "Participants in each listed forum.");
  for (const ForumFigures& forum : forums) out.Sample("forum", forum.name, forum.participants);
  out.Family("gabbleton_forum_messages", "gauge", "Messages each listed forum holds in memory.");
  for (const ForumFigures& forum : forums) out.Sample("forum", forum.name, forum.messages);

  out.Family("gabbleton_flood_refused_posts_total", "counter",
             "Posts flood control did not store, since the program started.");
  out.Sample(state.FloodRefusedPosts);
  out.Family("gabbleton_banned_addresses", "gauge", "Addresses in the ban list.");
  out.Sample(static_cast<std::int64_t>(server.settings.Banned.size()));
  out.Family("gabbleton_live_streams", "gauge", "Conversation streams open to listening readers.");
  out.Sample(static_cast<std::int64_t>(OpenListenerCount(server)));
  out.Family("gabbleton_history_writes_failed_total", "counter",
             "Messages the history file did not take, since the program started.");
  out.Sample(state.HistoryWritesFailed);

  out.Family("gabbleton_shutdown", "gauge", "1 while Server Shutdown refuses new connections, else 0.");
  out.Sample(server.panel.ShutdownTicked() ? 1 : 0);
  out.Family("gabbleton_resident_memory_bytes", "gauge", "Resident memory of the server process.");
  out.Sample(figures.residentBytes);
  out.Family("gabbleton_uptime_seconds", "gauge",
             "Seconds since the server started or was last restarted.");
  out.Sample(std::max<std::int64_t>(0, SecondsBetween(state.ServerStart, server.clock.Now())));
  return out.Text();
}

std::string MetricsAnswer(Server& server, std::string_view request, const ProcessFigures& figures) {
  const std::size_t lineEnd = request.find_first_of("\r\n");
  const std::string_view line = request.substr(0, lineEnd);
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  const std::string_view version = second == std::string_view::npos ? "" : line.substr(second + 1);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") {
    return Answer("HTTP/1.0", "400 Bad Request", PlainType, "bad request\n", true);
  }
  const std::string_view method = line.substr(0, first);
  std::string_view path = line.substr(first + 1, second - first - 1);
  path = path.substr(0, path.find('?'));
  const bool head = method == "HEAD";
  if (method != "GET" && !head) {
    return Answer(version, "405 Method Not Allowed", PlainType, "method not allowed\n", true,
                  "Allow: GET, HEAD\r\n");
  }
  if (path == "/metrics") return Answer(version, "200 OK", MetricsType, MetricsText(server, figures), !head);
  if (path == "/healthz") {
    if (server.panel.ShutdownTicked()) {
      return Answer(version, "503 Service Unavailable", PlainType, "shutdown\n", !head);
    }
    return Answer(version, "200 OK", PlainType, "ok\n", !head);
  }
  return Answer(version, "404 Not Found", PlainType, "not found\n", !head);
}

std::int64_t ResidentMemoryBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * page : 0;
}

}  // namespace gabbleton
