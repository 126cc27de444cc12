// The metrics text for servers in known states, label values as the format
// wants them, the metrics address setting, and the metrics listener's answers.
#include "stats/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "forum/flood_control.h"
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

// Every family has one help line and one type line before its samples, each
// sample belongs to the family above it, and counters end in _total.
TEST_F(MetricsTest, FamiliesAreWellFormed) {
  server.settings.ForumsList = {"Main Forum", "Chess"};
  const std::vector<std::string> lines = Lines(Text({1, 2}));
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
      EXPECT_TRUE(type == "counter" || type == "gauge") << type;
      EXPECT_EQ(type == "counter", family.ends_with("_total")) << family;
      EXPECT_TRUE(family.starts_with("gabbleton_")) << family;
      ++i;
      continue;
    }
    ASSERT_FALSE(family.empty()) << line;
    EXPECT_TRUE(line.starts_with(family + " ") || line.starts_with(family + "{")) << line;
  }
  for (const auto& [name, count] : helps) EXPECT_EQ(count, 1) << name;
  EXPECT_GE(helps.size(), 15u);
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
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.request);
    panel.shutdown = c.shutdown;
    const std::string answer = MetricsAnswer(server, c.request, {});
    const auto headerEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    const std::string header = answer.substr(0, headerEnd + 2);
    const std::string body = answer.substr(headerEnd + 4);
    EXPECT_TRUE(header.starts_with(c.statusLine + "\r\n")) << header;
    EXPECT_NE(header.find("Connection: close\r\n"), std::string::npos);
    if (c.body == "*") {
      EXPECT_EQ(body, Text());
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

}  // namespace
}  // namespace gabbleton::testing
