// The metrics text for servers in known states, label values as the format
// wants them, the metrics address setting, and the metrics listener's answers.
#include "stats/metrics.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "forum/flood_control.h"
#include "forum/message_store.h"
#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each sample's value by its name and labels ("name{label=\"v\"}").
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    const auto blank = line.rfind(' ');
    samples[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return samples;
}

// What a case of the state table may set up.
struct World {
  Server& server;
  FakeSockets& sockets;
  FakePanel& panel;
  FakeClock& clock;
  ProcessFigures& figures;
  std::function<int()> connect;
};

class MetricsTest : public ServerFixture {
 protected:
  std::string Text(ProcessFigures figures = {}) { return MetricsText(server, figures); }

  // Back to the server as start-up leaves it.
  void Reset() {
    sockets = FakeSockets{};
    panel.shutdown = false;
    clock.now = 1725354307;
    server.settings.ForumsList = {"Main Forum"};
    server.settings.Banned.clear();
    server.settings.MaxPerAddress.clear();
    server.settings.FloodLimit.clear();
    server.state = ServerState{};
    server.metrics = MetricsRecord{};
    server.listeners = ListenerRegistry{};
    InitializeServer(server);
  }
};

struct StateCase {
  std::string name;
  std::function<void(World&)> setUp;
  std::map<std::string, std::string> expected;  // samples that must read so
  std::size_t forums = 1;                       // forum_participants samples
};

TEST_F(MetricsTest, EachStateReadsAsItIs) {
  const std::vector<StateCase> cases = {
      {"fresh",
       [](World&) {},
       {{"gabbleton_connections_served_total", "0"},
        {"gabbleton_slots_busy", "0"},
        {"gabbleton_connections_waiting", "0"},
        {"gabbleton_connections_lingering", "0"},
        {"gabbleton_connections_refused_total{reason=\"shutdown\"}", "0"},
        {"gabbleton_connections_refused_total{reason=\"banned\"}", "0"},
        {"gabbleton_connections_refused_total{reason=\"address_share\"}", "0"},
        {"gabbleton_connections_refused_total{reason=\"oversized\"}", "0"},
        {"gabbleton_connections_refused_total{reason=\"wait_timeout\"}", "0"},
        {"gabbleton_connections_refused_total{reason=\"descriptors\"}", "0"},
        {"gabbleton_forum_participants{forum=\"Main Forum\"}", "0"},
        {"gabbleton_forum_messages{forum=\"Main Forum\"}", "1"},
        {"gabbleton_flood_refused_posts_total", "0"},
        {"gabbleton_banned_addresses", "0"},
        {"gabbleton_live_streams", "0"},
        {"gabbleton_history_writes_failed_total", "0"},
        {"gabbleton_shutdown", "0"},
        {"gabbleton_uptime_seconds", "0"},
        {"gabbleton_build_info{version=\"1.0.1\"}", "1"}}},
      {"busy",
       [](World& w) {
         w.connect();
         w.connect();
         const int third = w.connect();
         CloseConnection(w.server, third);
         w.connect();
         w.sockets.waiting = {{"10.0.0.9", 2}, {"10.0.0.8", 1}};
         w.clock.now += 90;
         w.server.state.TotalBytesSent = 4096;
         w.figures = {123456789, 4};
       },
       {{"gabbleton_connections_served_total", "4"},
        {"gabbleton_slots_busy", "3"},
        {"gabbleton_connections_waiting", "3"},
        {"gabbleton_connections_lingering", "4"},
        {"gabbleton_sent_bytes_total", "4096"},
        {"gabbleton_resident_memory_bytes", "123456789"},
        {"gabbleton_uptime_seconds", "90"}}},
      {"refusals",
       [](World& w) {
         w.panel.shutdown = true;
         AdmitConnection(w.server);
         ConnectionRequest(w.server);
         w.panel.shutdown = false;
         w.server.settings.Banned = {"10.1.1.1", "2001:db8::1"};
         w.sockets.requestAddress = "10.1.1.1";
         AdmitConnection(w.server);
         w.server.settings.MaxPerAddress = "1";
         w.sockets.requestAddress = "10.2.2.2";
         w.sockets.waiting = {{"10.2.2.2", 1}};
         AdmitConnection(w.server);
         w.sockets.waiting.clear();
         w.sockets.requestAddress.clear();
         const int slot = w.connect();
         DataArrival(w.server, slot, "POST /Forum.X HTTP/1.0\r\nContent-Length: 100000\r\n\r\n");
         w.panel.shutdown = true;
       },
       {{"gabbleton_connections_refused_total{reason=\"shutdown\"}", "2"},
        {"gabbleton_connections_refused_total{reason=\"banned\"}", "1"},
        {"gabbleton_connections_refused_total{reason=\"address_share\"}", "1"},
        {"gabbleton_connections_refused_total{reason=\"oversized\"}", "1"},
        {"gabbleton_connections_refused_total{reason=\"wait_timeout\"}", "0"},
        {"gabbleton_connections_served_total", "1"},
        {"gabbleton_slots_busy", "0"},
        {"gabbleton_banned_addresses", "2"},
        {"gabbleton_shutdown", "1"}}},
      {"forums",
       [](World& w) {
         ServerState& state = w.server.state;
         // Two forums of one name add up under it.
         w.server.settings.ForumsList = {"Main Forum", "Chess", "Go", "Chess"};
         state.ForumParticipants[0].Count = 3;
         state.ForumParticipants[1].Count = 2;
         state.ForumParticipants[3].Count = 5;
         state.ForumMessages[1].push_back(StoredMessage{2, "a", "hello", "", ""});
         state.ForumMessages[1].push_back(StoredMessage{3, "b", "gone", "", ""});
         state.ForumMessages[1].back().Removed = true;
         // A forum id the list does not show is not shown either.
         state.ForumParticipants[4].Count = 7;
         w.server.listeners.ForumOf = {{11, 0}, {12, 1}};
         state.HistoryWritesFailed = 3;
       },
       {{"gabbleton_forum_participants{forum=\"Main Forum\"}", "3"},
        {"gabbleton_forum_participants{forum=\"Chess\"}", "7"},
        {"gabbleton_forum_participants{forum=\"Go\"}", "0"},
        {"gabbleton_forum_messages{forum=\"Chess\"}", "3"},
        {"gabbleton_forum_messages{forum=\"Go\"}", "1"},
        {"gabbleton_live_streams", "2"},
        {"gabbleton_history_writes_failed_total", "3"}},
       3},
      {"flood",
       [](World& w) {
         w.server.settings.FloodLimit = "1/60";
         Participant& poster = w.server.state.ForumParticipants[0].Slots[1];
         AdmitPost(w.server, poster, "10.0.0.1");
         AdmitPost(w.server, poster, "10.0.0.1");
         AdmitPost(w.server, poster, "10.0.0.1");
       },
       {{"gabbleton_flood_refused_posts_total", "2"}}},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ProcessFigures figures;
    World world{server, sockets, panel, clock, figures, [this] { return Connect(); }};
    c.setUp(world);
    const std::map<std::string, std::string> samples = Samples(Text(figures));
    for (const auto& [series, value] : c.expected) {
      const auto found = samples.find(series);
      ASSERT_NE(found, samples.end()) << series;
      EXPECT_EQ(found->second, value) << series;
    }
    const auto forumSeries = std::count_if(samples.begin(), samples.end(), [](const auto& sample) {
      return sample.first.starts_with("gabbleton_forum_participants{");
    });
    EXPECT_EQ(static_cast<std::size_t>(forumSeries), c.forums);
  }
}

// Figures of a process as /proc might give them.
ProcessStatus SomeProcess() {
  ProcessStatus process;
  process.openFds = 12;
  process.maxFds = 65536;
  process.cpuSeconds = 1.25;
  process.residentBytes = 40 << 20;
  process.virtualBytes = 900 << 20;
  process.startTimeSeconds = 1725354000.5;
  return process;
}

// Every family has one help line and one type line before its samples, each
// sample belongs to the family above it (a histogram's as its _bucket, _sum
// and _count), and counters end in _total.
TEST_F(MetricsTest, FamiliesAreWellFormed) {
  server.settings.ForumsList = {"Main Forum", "Chess"};
  RecordRequestDuration(server, 0.002);
  const std::vector<std::string> lines = Lines(Text({1, 2, SomeProcess()}));
  ASSERT_FALSE(lines.empty());
  std::string family;
  std::string type;
  std::map<std::string, int> helps;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_FALSE(line.empty()) << i;
    if (line.starts_with("# HELP ")) {
      family = line.substr(7, line.find(' ', 7) - 7);
      ++helps[family];
      ASSERT_LT(i + 1, lines.size());
      ASSERT_TRUE(lines[i + 1].starts_with("# TYPE " + family + " ")) << lines[i + 1];
      type = lines[i + 1].substr(7 + family.size() + 1);
      EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << type;
      EXPECT_EQ(type == "counter", family.ends_with("_total")) << family;
      EXPECT_TRUE(family.starts_with("gabbleton_") || family.starts_with("process_")) << family;
      ++i;
      continue;
    }
    ASSERT_FALSE(family.empty()) << line;
    if (type == "histogram") {
      EXPECT_TRUE(line.starts_with(family + "_bucket{le=\"") ||
                  line.starts_with(family + "_sum ") || line.starts_with(family + "_count "))
          << line;
    } else {
      EXPECT_TRUE(line.starts_with(family + " ") || line.starts_with(family + "{")) << line;
    }
  }
  for (const auto& [name, count] : helps) EXPECT_EQ(count, 1) << name;
  EXPECT_GE(helps.size(), 23u);
  for (const char* name : {"gabbleton_messages_stored_total", "gabbleton_request_duration_seconds",
                           "process_open_fds", "process_max_fds", "process_cpu_seconds_total",
                           "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_start_time_seconds"}) {
    EXPECT_EQ(helps[name], 1) << name;
  }
}

struct LabelCase {
  std::string given;
  std::string written;
};

TEST(MetricsLabelValueTest, EscapesWhatTheFormatReserves) {
  const std::vector<LabelCase> cases = {
      {"Main Forum", "Main Forum"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\chat\\", "C:\\\\chat\\\\"},
      {"two\nlines", "two\\nlines"},
      {"\\n", "\\\\n"},  // a backslash and an n stay two characters
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},  // UTF-8 as it is
      {"Caf\xE9", "Caf\xC3\xA9"},      // Latin-1, as the window types it, becomes UTF-8
      {"\xE9\xC3\xA9", "\xC3\xA9\xC3\x83\xC2\xA9"},  // one byte that is not UTF-8 makes it all Latin-1
      {"", ""},
  };
  for (const LabelCase& c : cases) EXPECT_EQ(MetricsLabelValue(c.given), c.written) << c.given;
}

TEST_F(MetricsTest, ForumNamesAreEscapedInTheirSamples) {
  server.settings.ForumsList = {"Main Forum", "a \"quoted\" \\ name\nand more"};
  const std::string text = Text();
  EXPECT_NE(text.find("gabbleton_forum_messages{forum=\"a \\\"quoted\\\" \\\\ name\\nand more\"} 1\n"),
            std::string::npos)
      << text;
  // No sample spreads over two lines.
  for (const std::string& line : Lines(text)) {
    EXPECT_TRUE(line.starts_with("gabbleton_") || line.starts_with("# ")) << line;
  }
}

struct AddressCase {
  std::string setting;
  std::string address;  // empty: refused
  int port = 0;
};

TEST(MetricsAddressTest, ReadsAddressAndPort) {
  const std::vector<AddressCase> cases = {
      {"127.0.0.1:9101", "127.0.0.1", 9101},
      {" [::1]:9101 ", "::1", 9101},
      {"[::]:80", "::", 80},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"[::ffff:127.0.0.2]:9101", "127.0.0.2", 9101},
      {"127.0.0.1:09101", "127.0.0.1", 9101},
      {"9101", ""},
      {":9101", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:123456", ""},
      {"127.0.0.1:+80", ""},
      {"127.0.0.1:91a", ""},
      {"localhost:9101", ""},
      {"::1:9101", ""},
      {"[::1:9101", ""},
      {"[127.0.0.1]:9101x", ""},
      {"127.0.0.01:9101", ""},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.setting);
    if (c.address.empty()) {
      try {
        ReadMetricsAddress(c.setting);
        ADD_FAILURE() << "taken";
      } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("MetricsAddress \"" + c.setting + "\""),
                  std::string::npos)
            << failure.what();
      }
      continue;
    }
    const MetricsEndpoint endpoint = ReadMetricsAddress(c.setting);
    EXPECT_EQ(endpoint.address, c.address);
    EXPECT_EQ(endpoint.port, c.port);
  }
}

struct AnswerCase {
  std::string request;
  bool shutdown = false;
  std::string statusLine;
  std::string body;  // "*": the metrics text
};

TEST_F(MetricsTest, AnswersByPathAndMethod) {
  const std::vector<AnswerCase> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 200 OK", "*"},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", true, "HTTP/1.0 200 OK", "*"},
      {"GET /healthz HTTP/1.0\r\n\r\n", false, "HTTP/1.0 200 OK", "ok\n"},
      {"GET /healthz HTTP/1.1\r\n\r\n", true, "HTTP/1.1 503 Service Unavailable", "shutdown\n"},
      {"HEAD /healthz HTTP/1.0\r\n\r\n", false, "HTTP/1.0 200 OK", ""},
      {"GET / HTTP/1.0\r\n\r\n", false, "HTTP/1.0 404 Not Found", "not found\n"},
      {"GET /metrics/ HTTP/1.0\r\n\r\n", false, "HTTP/1.0 404 Not Found", "not found\n"},
      {"GET /Gabbleton/ HTTP/1.0\r\n\r\n", false, "HTTP/1.0 404 Not Found", "not found\n"},
      {"POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP/1.0 405 Method Not Allowed", "method not allowed\n"},
      {"GET /metrics\r\n\r\n", false, "HTTP/1.0 400 Bad Request", "bad request\n"},
      {"GET /metrics HTTP/2.0\r\n\r\n", false, "HTTP/1.0 400 Bad Request", "bad request\n"},
      {"\r\n\r\n", false, "HTTP/1.0 400 Bad Request", "bad request\n"},
  };
  const ProcessFigures figures{5, 0, SomeProcess()};
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.request);
    panel.shutdown = c.shutdown;
    const std::string answer = MetricsAnswer(server, c.request, figures);
    const auto headerEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    const std::string header = answer.substr(0, headerEnd + 2);
    const std::string body = answer.substr(headerEnd + 4);
    EXPECT_TRUE(header.starts_with(c.statusLine + "\r\n")) << header;
    EXPECT_NE(header.find("Connection: close\r\n"), std::string::npos);
    if (c.body == "*") {
      EXPECT_EQ(body, Text(figures));
      EXPECT_NE(header.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                std::string::npos);
      EXPECT_NE(header.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(body, c.body);
    }
  }
  // HEAD tells the length of what GET sends.
  panel.shutdown = false;
  EXPECT_NE(MetricsAnswer(server, "HEAD /healthz HTTP/1.0\r\n\r\n", {}).find("Content-Length: 3\r\n"),
            std::string::npos);
}

TEST(ResidentMemoryTest, ReadsThisProcessesMemory) {
  const std::int64_t before = ResidentMemoryBytes();
  EXPECT_GT(before, 1 << 20);
  // Touching 64 MB more shows.
  std::vector<char> block(64 << 20, 1);
  EXPECT_GT(ResidentMemoryBytes(), before + (48 << 20)) << static_cast<int>(block[12345]);
}

// Restart Server starts the statistics page's figures again; the metrics'
// counters and uptime run on over the program's life.
TEST_F(MetricsTest, ProgramCountsOutliveARestart) {
  Reset();
  const DateTime started = clock.now;
  for (int i = 0; i < 3; ++i) Connect();
  clock.now += 100;
  InitializeServer(server);
  Connect();
  Connect();
  clock.now += 50;
  const std::map<std::string, std::string> samples = Samples(Text());
  EXPECT_EQ(samples.at("gabbleton_connections_served_total"), "5");
  EXPECT_EQ(samples.at("gabbleton_uptime_seconds"), "150");
  // The statistics page still counts from the restart.
  EXPECT_EQ(server.state.TotalConnections, 2);
  EXPECT_EQ(server.state.ServerStart, started + 100);
}

// Each forum's messages are counted under its name: forums that share a name
// add up, a renamed forum counts on under its new name, and the old name's
// count is still shown, after the listed forums. A post the history file does
// not take is not stored, and not counted.
TEST_F(MetricsTest, MessagesStoredAreCountedByForumName) {
  Reset();
  server.settings.ForumsList = {"Main Forum", "Chess", " Chess ", "Go"};
  EXPECT_TRUE(AdministratorPost(server, 1, "Op", "one"));
  EXPECT_TRUE(AdministratorPost(server, 2, "Op", "two"));
  EXPECT_TRUE(AdministratorPost(server, 0, "Op", "three"));
  std::map<std::string, std::string> samples = Samples(Text());
  EXPECT_EQ(samples.at("gabbleton_messages_stored_total{forum=\"Main Forum\"}"), "1");
  EXPECT_EQ(samples.at("gabbleton_messages_stored_total{forum=\"Chess\"}"), "2");
  EXPECT_EQ(samples.at("gabbleton_messages_stored_total{forum=\"Go\"}"), "0");

  server.settings.ForumsList = {"Main Forum", "Draughts"};
  EXPECT_TRUE(AdministratorPost(server, 1, "Op", "four"));
  server.state.HistoryLost = true;
  EXPECT_FALSE(AdministratorPost(server, 1, "Op", "refused"));
  const std::string text = Text();
  samples = Samples(text);
  EXPECT_EQ(samples.at("gabbleton_messages_stored_total{forum=\"Draughts\"}"), "1");
  EXPECT_EQ(samples.at("gabbleton_messages_stored_total{forum=\"Chess\"}"), "2");
  // A name no longer listed that never stored a message has nothing to show.
  EXPECT_FALSE(samples.contains("gabbleton_messages_stored_total{forum=\"Go\"}"));
  const auto at = [&text](const std::string& name) {
    return text.find("gabbleton_messages_stored_total{forum=\"" + name + "\"}");
  };
  EXPECT_LT(at("Main Forum"), at("Draughts"));
  EXPECT_LT(at("Draughts"), at("Chess"));
}

// A duration counts in the first bucket whose bound holds it and in every
// bucket above; +Inf and _count hold every request, _sum their seconds.
TEST_F(MetricsTest, RequestDurationsFallInTheirBuckets) {
  Reset();
  for (const double seconds : {0.0001, 0.0005, 0.003, 0.3, 7.0, -1.0}) {
    RecordRequestDuration(server, seconds);
  }
  const std::map<std::string, std::string> samples = Samples(Text());
  const std::vector<std::pair<std::string, std::string>> buckets = {
      {"0.0005", "3"}, {"0.001", "3"}, {"0.0025", "3"}, {"0.005", "4"}, {"0.01", "4"},
      {"0.025", "4"},  {"0.05", "4"},  {"0.1", "4"},    {"0.25", "4"},  {"0.5", "5"},
      {"1", "5"},      {"2.5", "5"},   {"5", "5"},      {"+Inf", "6"},
  };
  for (const auto& [bound, count] : buckets) {
    const std::string series = "gabbleton_request_duration_seconds_bucket{le=\"" + bound + "\"}";
    ASSERT_TRUE(samples.contains(series)) << series;
    EXPECT_EQ(samples.at(series), count) << series;
  }
  EXPECT_EQ(samples.at("gabbleton_request_duration_seconds_count"), "6");
  EXPECT_DOUBLE_EQ(std::stod(samples.at("gabbleton_request_duration_seconds_sum")), 7.3036);
}

// Every request that is whole is timed once it has been answered; one still
// arriving is not.
TEST_F(MetricsTest, EveryDispatchedRequestIsTimed) {
  Reset();
  const int page = Connect();
  DataArrival(server, page, "GET /Gabbleton/ HTTP/1.0\r\n\r\n");
  ASSERT_FALSE(Sent(page).empty());
  const int partial = Connect();
  DataArrival(server, partial, "POST /UserLogin.X HTTP/1.0\r\nContent-Length: 40\r\n\r\nab");
  const std::map<std::string, std::string> samples = Samples(Text());
  EXPECT_EQ(samples.at("gabbleton_request_duration_seconds_count"), "1");
  EXPECT_EQ(samples.at("gabbleton_request_duration_seconds_bucket{le=\"+Inf\"}"), "1");
}

struct StatCase {
  std::string name;
  std::string line;
  std::int64_t bootTime;
  ProcessStatus expected;
};

TEST(ProcessStatusTest, ReadsAStatLine) {
  // Fields 3 to 25 of proc(5): utime 250, stime 125, starttime 98765,
  // vsize 123456789, rss 2500 pages. The name holds blanks and parentheses.
  const std::string fields =
      " S 1 4242 4242 0 -1 4194560 1200 0 3 0 250 125 0 0 20 0 3 0 98765 123456789 2500 "
      "18446744073709551615";
  ProcessStatus whole;
  whole.cpuSeconds = 3.75;
  whole.startTimeSeconds = 1700000987.65;
  whole.virtualBytes = 123456789;
  whole.residentBytes = 2500 * 4096;
  ProcessStatus noBoot = whole;
  noBoot.startTimeSeconds = -1;
  const std::vector<StatCase> cases = {
      {"plain", "4242 (gabbleton)" + fields, 1700000000, whole},
      {"odd name", "4242 (gab (b) le) ton)" + fields, 1700000000, whole},
      {"boot time unknown", "4242 (gabbleton)" + fields, 0, noBoot},
      {"cut short", "4242 (gabbleton) S 1 4242 4242 0 -1 4194560 1200 0 3 0 250 125", 1700000000,
       {}},
      {"no name", "4242 gabbleton" + fields, 1700000000, {}},
      {"empty", "", 1700000000, {}},
  };
  for (const StatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessStatus read = ProcessStatusFromStat(c.line, c.bootTime, 100, 4096);
    EXPECT_DOUBLE_EQ(read.cpuSeconds, c.expected.cpuSeconds);
    EXPECT_DOUBLE_EQ(read.startTimeSeconds, c.expected.startTimeSeconds);
    EXPECT_EQ(read.virtualBytes, c.expected.virtualBytes);
    EXPECT_EQ(read.residentBytes, c.expected.residentBytes);
    // Descriptors are not in the line.
    EXPECT_EQ(read.openFds, -1);
    EXPECT_EQ(read.maxFds, -1);
  }
}

// This process's own figures: descriptors opened show, the limit is the
// descriptor limit, and the start lies in the past and stays put.
TEST(ProcessStatusTest, ReadsThisProcess) {
  const ProcessStatus before = ReadProcessStatus();
  std::vector<int> opened;
  for (int i = 0; i < 8; ++i) opened.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const ProcessStatus after = ReadProcessStatus();
  for (const int fd : opened) close(fd);
  ASSERT_GT(before.openFds, 0);
  EXPECT_EQ(after.openFds, before.openFds + 8);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(after.maxFds, static_cast<std::int64_t>(limit.rlim_cur));
  EXPECT_GE(after.cpuSeconds, before.cpuSeconds);
  EXPECT_GE(before.cpuSeconds, 0);
  EXPECT_GT(after.residentBytes, 1 << 20);
  EXPECT_GE(after.virtualBytes, after.residentBytes);
  EXPECT_GT(before.startTimeSeconds, 0);
  EXPECT_LE(before.startTimeSeconds, static_cast<double>(std::time(nullptr)) + 1);
  EXPECT_DOUBLE_EQ(after.startTimeSeconds, before.startTimeSeconds);
}

// The listener's scrape carries this process's figures when the socket layer
// gives none.
TEST_F(MetricsTest, AScrapeReadsTheProcess) {
  const std::string answer = MetricsAnswer(server, "GET /metrics HTTP/1.0\r\n\r\n", {});
  for (const char* series :
       {"\nprocess_open_fds ", "\nprocess_max_fds ", "\nprocess_cpu_seconds_total ",
        "\nprocess_resident_memory_bytes ", "\nprocess_virtual_memory_bytes ",
        "\nprocess_start_time_seconds "}) {
    EXPECT_NE(answer.find(series), std::string::npos) << series;
  }
  // The core's own text leaves out what it was not given.
  EXPECT_EQ(Text().find("process_"), std::string::npos);
}

}  // namespace
}  // namespace gabbleton::testing
