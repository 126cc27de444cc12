#include "stats/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "common/trim.h"
#include "config/settings_file.h"
#include "conversation/listeners.h"  // upward: the metrics count the open live streams
#include "net/address_text.h"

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
    Line({}, label, value, std::to_string(number));
  }
  void SampleReal(double value) { Line({}, {}, {}, Number(value)); }
  // A sample of a histogram's family: its name ends in `suffix`.
  void Sample(std::string_view suffix, std::string_view label, std::string_view value,
              std::string_view number) {
    Line(suffix, label, value, number);
  }
  std::string Text() { return std::move(text_); }

  // The shortest text that reads back as the same number, written as
  // monitoring systems write their own (0.0005, not 5e-04).
  static std::string Number(double value) {
    char digits[32];
    const auto result =
        std::to_chars(digits, digits + sizeof(digits), value, std::chars_format::general);
    return std::string(digits, result.ptr);
  }

 private:
  void Line(std::string_view suffix, std::string_view label, std::string_view value,
            std::string_view number) {
    text_.append(name_).append(suffix);
    if (!label.empty()) {
      text_.append("{").append(label).append("=\"").append(MetricsLabelValue(value)).append("\"}");
    }
    text_.append(" ").append(number).append("\n");
  }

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

// Messages stored since the program started, by forum name: the listed
// forums first, in their order (none stored: 0), then names no longer listed,
// whose counts go on being shown so that no sum over forums ever falls.
std::vector<std::pair<std::string, std::int64_t>> StoredByForum(const Server& server) {
  std::vector<std::pair<std::string, std::int64_t>> stored;
  const std::map<std::string, std::int64_t>& counted = server.metrics.MessagesStored;
  const auto& list = server.settings.ForumsList;
  const std::size_t listed = std::min<std::size_t>(list.size(), StoreForums);
  const auto shown = [&stored](const std::string& name) {
    return std::any_of(stored.begin(), stored.end(),
                       [&name](const auto& entry) { return entry.first == name; });
  };
  for (std::size_t id = 0; id < listed; ++id) {
    const std::string name(TrimSpaces(list[id]));
    if (shown(name)) continue;
    const auto found = counted.find(name);
    stored.emplace_back(name, found == counted.end() ? 0 : found->second);
  }
  for (const auto& [name, count] : counted) {
    if (!shown(name)) stored.emplace_back(name, count);
  }
  return stored;
}

void WriteRequestDurations(MetricsWriter& out, const MetricsRecord& record) {
  out.Family("gabbleton_request_duration_seconds", "histogram",
             "Seconds from a whole request to its answer handed to the socket layer.");
  std::int64_t within = 0;
  for (std::size_t i = 0; i < RequestDurationBounds.size(); ++i) {
    within += record.RequestsWithin[i];
    out.Sample("_bucket", "le", MetricsWriter::Number(RequestDurationBounds[i]),
               std::to_string(within));
  }
  out.Sample("_bucket", "le", "+Inf", std::to_string(record.RequestsTimed));
  out.Sample("_sum", {}, {}, MetricsWriter::Number(record.RequestSeconds));
  out.Sample("_count", {}, {}, std::to_string(record.RequestsTimed));
}

// The standard series any program exports, named as every exporter names
// them, so that the usual dashboards and alerts apply.
void WriteProcessSeries(MetricsWriter& out, const ProcessStatus& process) {
  if (process.cpuSeconds >= 0) {
    out.Family("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
    out.SampleReal(process.cpuSeconds);
  }
  if (process.openFds >= 0) {
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample(process.openFds);
  }
  if (process.maxFds >= 0) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.Sample(process.maxFds);
  }
  if (process.virtualBytes >= 0) {
    out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.Sample(process.virtualBytes);
  }
  if (process.residentBytes >= 0) {
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.Sample(process.residentBytes);
  }
  if (process.startTimeSeconds >= 0) {
    out.Family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
    out.SampleReal(process.startTimeSeconds);
  }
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
             "Connections that took a serving slot since the program started.");
  out.Sample(server.metrics.EarlierConnections + state.TotalConnections);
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

  out.Family("gabbleton_messages_stored_total", "counter",
             "Messages each forum stored since the program started (posts, entering lines, "
             "the operator's), by forum name.");
  for (const auto& [name, count] : StoredByForum(server)) out.Sample("forum", name, count);
  WriteRequestDurations(out, server.metrics);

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
  // Counted from the program's start; a restart does not set it back.
  const DateTime started = server.metrics.ProgramStart != ZeroDateTime ? server.metrics.ProgramStart
                                                                       : state.ServerStart;
  out.Family("gabbleton_uptime_seconds", "gauge", "Seconds since the program started.");
  out.Sample(std::max<std::int64_t>(0, SecondsBetween(started, server.clock.Now())));
  if (figures.process) WriteProcessSeries(out, *figures.process);
  return out.Text();
}

void KeepProgramCounts(Server& server, DateTime now) {
  MetricsRecord& record = server.metrics;
  if (record.ProgramStart == ZeroDateTime) record.ProgramStart = now;
  record.EarlierConnections += server.state.TotalConnections;
}

void CountStoredMessage(Server& server, int forum) {
  const auto& list = server.settings.ForumsList;
  if (forum < 0 || static_cast<std::size_t>(forum) >= list.size()) return;
  ++server.metrics.MessagesStored[std::string(TrimSpaces(list[static_cast<std::size_t>(forum)]))];
}

void RecordRequestDuration(Server& server, double seconds) {
  MetricsRecord& record = server.metrics;
  seconds = std::max(0.0, seconds);
  const auto bucket =
      std::lower_bound(RequestDurationBounds.begin(), RequestDurationBounds.end(), seconds);
  if (bucket != RequestDurationBounds.end()) {
    ++record.RequestsWithin[static_cast<std::size_t>(bucket - RequestDurationBounds.begin())];
  }
  ++record.RequestsTimed;
  record.RequestSeconds += seconds;
}

double MonotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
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
  if (path == "/metrics") {
    ProcessFigures withProcess = figures;
    if (!withProcess.process) withProcess.process = ReadProcessStatus();
    return Answer(version, "200 OK", MetricsType, MetricsText(server, withProcess), !head);
  }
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

ProcessStatus ProcessStatusFromStat(std::string_view stat, std::int64_t bootTime,
                                    long ticksPerSecond, long pageSize) {
  ProcessStatus status;
  // The command's name is in parentheses and may hold blanks and
  // parentheses itself: the fields start after the last ')'.
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string_view::npos || ticksPerSecond <= 0 || pageSize <= 0) return status;
  std::istringstream in{std::string(stat.substr(nameEnd + 1))};
  std::vector<std::string> fields;  // fields[0] is the state, field 3 of proc(5)
  for (std::string field; fields.size() < 22 && in >> field;) fields.push_back(std::move(field));
  if (fields.size() < 22) return status;
  const auto number = [&fields](std::size_t field) {
    const std::string& text = fields[field - 3];
    std::int64_t value = -1;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() ? value : -1;
  };
  const std::int64_t user = number(14);
  const std::int64_t system = number(15);
  const std::int64_t startTicks = number(22);
  const std::int64_t virtualBytes = number(23);
  const std::int64_t residentPages = number(24);
  const auto ticks = static_cast<double>(ticksPerSecond);
  if (user >= 0 && system >= 0) status.cpuSeconds = static_cast<double>(user + system) / ticks;
  if (startTicks >= 0 && bootTime > 0) {
    status.startTimeSeconds =
        static_cast<double>(bootTime) + static_cast<double>(startTicks) / ticks;
  }
  status.virtualBytes = virtualBytes;
  if (residentPages >= 0) status.residentBytes = residentPages * pageSize;
  return status;
}

namespace {

// The moment the system booted, from /proc/stat; 0 when unknown.
std::int64_t BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("btime ")) continue;
    std::int64_t boot = 0;
    std::from_chars(line.data() + 6, line.data() + line.size(), boot);
    return boot;
  }
  return 0;
}

// The descriptors this process holds, the directory read to count them aside.
std::int64_t OpenDescriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  const int own = dirfd(directory);
  std::int64_t open = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    if (std::string_view(entry->d_name) != std::to_string(own)) ++open;
  }
  closedir(directory);
  return open;
}

}  // namespace

ProcessStatus ReadProcessStatus() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  std::getline(in, stat);
  ProcessStatus status =
      ProcessStatusFromStat(stat, BootTime(), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
  status.openFds = OpenDescriptors();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    status.maxFds = static_cast<std::int64_t>(limit.rlim_cur);
  }
  return status;
}

}  // namespace gabbleton
