// The real server's metrics over its life: messages stored per forum,
// request durations, the standard process_* series as /proc shows the
// process, all clean under promtool, and counters that a restart (ctl
// restart, SIGHUP) never sets back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/raw_clients.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;

constexpr const char* PromtoolPath = "/usr/bin/promtool";

// Every sample of a metrics text by its name and labels.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

// A sample's value; fails the test when the series is missing.
double Value(const std::map<std::string, double>& samples, const std::string& series) {
  const auto found = samples.find(series);
  EXPECT_TRUE(found != samples.end()) << series << " is missing";
  return found == samples.end() ? -1 : found->second;
}

std::string Scrape(int metricsPort) {
  const std::string answer = Exchange(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer.substr(0, 200);
  return BodyOf(answer);
}

// promtool check metrics on the text: its exit status and what it said.
std::pair<int, std::string> Promtool(const std::filesystem::path& dir, const std::string& text) {
  const std::filesystem::path input = dir / "series.txt";
  std::ofstream(input, std::ios::binary) << text;
  const std::string command =
      std::string(PromtoolPath) + " check metrics < '" + input.string() + "' 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot run promtool"};
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process's start as proc(5) gives it: the boot time plus field 22 of
// its stat line, in clock ticks.
double StartTimeOf(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  long long boot = 0;
  std::istringstream system(ReadFile("/proc/stat"));
  for (std::string line; std::getline(system, line);) {
    if (line.starts_with("btime ")) boot = std::stoll(line.substr(6));
  }
  return static_cast<double>(boot) + std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The soft "Max open files" limit of a process.
long long DescriptorLimitOf(pid_t pid) {
  std::istringstream limits(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with("Max open files")) return std::stoll(line.substr(26));
  }
  return -1;
}

constexpr const char* Chess = "gabbleton_messages_stored_total{forum=\"Chess\"}";
// The Latin-1 name below, as the format writes it.
constexpr const char* Cafe =
    "gabbleton_messages_stored_total{forum=\"Caf\xC3\xA9 \\\"Quote\\\" \\\\ back\"}";
constexpr const char* Served = "gabbleton_connections_served_total";
constexpr const char* Timed = "gabbleton_request_duration_seconds_count";

TEST(MetricsSeries, CountOverTheProgramsLifeAndPassPromtool) {
  ASSERT_TRUE(std::filesystem::exists(PromtoolPath))
      << PromtoolPath << " is missing: install the test packages with scripts/setup tests";
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\nForum#002=Caf\xE9 \"Quote\" \\ back\r\n";
  options.metrics = true;
  options.settings = "FloodLimit=1/60\r\n";
  ServerProcess server(options);
  const int metricsPort = server.metricsPort();

  const std::string first = Scrape(metricsPort);
  const auto [firstStatus, firstLint] = Promtool(server.dir(), first);
  EXPECT_EQ(firstStatus, 0) << firstLint << "\n" << first;
  std::map<std::string, double> samples = Samples(first);
  EXPECT_EQ(Value(samples, Chess), 0) << first;
  EXPECT_EQ(Value(samples, Cafe), 0) << first;
  EXPECT_EQ(Value(samples, Timed), 0) << first;

  // The process_* series are the server process's own, as /proc shows it.
  const pid_t pid = server.pid();
  EXPECT_NEAR(Value(samples, "process_start_time_seconds"), StartTimeOf(pid), 0.02) << first;
  EXPECT_EQ(Value(samples, "process_max_fds"), DescriptorLimitOf(pid)) << first;
  const double descriptors = Value(samples, "process_open_fds");
  // The scrape's own connection may come and go around the count.
  EXPECT_NEAR(descriptors, OpenDescriptors(pid), 2) << first;
  EXPECT_GT(Value(samples, "process_resident_memory_bytes"), 1 << 20) << first;
  EXPECT_GE(Value(samples, "process_virtual_memory_bytes"),
            Value(samples, "process_resident_memory_bytes"));
  EXPECT_GE(Value(samples, "process_cpu_seconds_total"), 0) << first;

  // Eight requests, each timed once: the metrics listener's are not.
  for (int visit = 0; visit < 4; ++visit) {
    EXPECT_TRUE(VisitOnce(server.port(), "/Gabbleton/").answered);
    Scrape(metricsPort);
  }
  // Entering stores an entering line, the first post is stored, the second
  // is over the flood limit and is not; an operator's post is stored.
  Exchange(server.port(), PostRequest("/Forum.X", ChatBody("Ann", "0", "", "-1", "NEWUSER", "1")));
  for (const auto& [lastRead, text] : {std::pair{"1", "hello"}, std::pair{"2", "again"}}) {
    Exchange(server.port(),
             PostRequest("/Forum.X", ChatBody("Ann", lastRead, text, "1", NowTextAgo(0), "1")));
  }
  EXPECT_TRUE(VisitOnce(server.port(), "/Ad/").answered);
  const CtlRun post = RunCtl(server, {"post", "2", "Welcome", "all"});
  EXPECT_EQ(post.status, 0) << post.out;
  const std::string busy = Scrape(metricsPort);
  samples = Samples(busy);
  EXPECT_EQ(Value(samples, Chess), 2) << busy;
  EXPECT_EQ(Value(samples, Cafe), 1) << busy;
  EXPECT_EQ(Value(samples, "gabbleton_flood_refused_posts_total"), 1) << busy;
  EXPECT_EQ(Value(samples, Timed), 8) << busy;
  EXPECT_EQ(Value(samples, "gabbleton_request_duration_seconds_bucket{le=\"+Inf\"}"), 8) << busy;
  EXPECT_EQ(Value(samples, "gabbleton_request_duration_seconds_bucket{le=\"5\"}"), 8) << busy;
  const double sum = Value(samples, "gabbleton_request_duration_seconds_sum");
  EXPECT_GT(sum, 0) << busy;
  EXPECT_LT(sum, 40) << busy;
  // Buckets only ever add up.
  double below = 0;
  for (const char* bound : {"0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
                            "0.25", "0.5", "1", "2.5", "5", "+Inf"}) {
    const std::string bucket =
        std::string("gabbleton_request_duration_seconds_bucket{le=\"") + bound + "\"}";
    const double within = Value(samples, bucket);
    EXPECT_GE(within, below) << bound;
    below = within;
  }
  const auto [busyStatus, busyLint] = Promtool(server.dir(), busy);
  EXPECT_EQ(busyStatus, 0) << busyLint << "\n" << busy;

  // Seconds go by, so that an uptime started again would show.
  std::this_thread::sleep_for(milliseconds(2100));
  const std::map<std::string, double> before = Samples(Scrape(metricsPort));
  ASSERT_GE(Value(before, "gabbleton_uptime_seconds"), 2);

  // ctl restart, then SIGHUP: neither sets a counter back.
  const CtlRun restart = RunCtl(server, {"restart"});
  EXPECT_EQ(restart.status, 0) << restart.out;
  // The server says on stderr what it did on the signal.
  const std::size_t told = server.Stderr().size();
  server.Signal(SIGHUP);
  bool handled = false;
  for (int wait = 0; wait < 100 && !handled; ++wait) {
    std::this_thread::sleep_for(milliseconds(50));
    handled = server.Stderr().size() > told;
  }
  EXPECT_TRUE(handled) << server.Stderr();
  EXPECT_TRUE(VisitOnce(server.port(), "/Ad/").answered);
  const std::string later = Scrape(metricsPort);
  const std::map<std::string, double> after = Samples(later);
  for (const std::string counter :
       {Chess, Cafe, "gabbleton_flood_refused_posts_total", "gabbleton_request_duration_seconds_sum",
        "process_cpu_seconds_total", "gabbleton_uptime_seconds"}) {
    EXPECT_GE(Value(after, counter), Value(before, counter)) << counter << "\n" << later;
  }
  EXPECT_EQ(Value(after, Served), Value(before, Served) + 1) << later;
  EXPECT_EQ(Value(after, Timed), Value(before, Timed) + 1) << later;
  EXPECT_EQ(Value(after, "process_start_time_seconds"),
            Value(before, "process_start_time_seconds"));
  const auto [laterStatus, laterLint] = Promtool(server.dir(), later);
  EXPECT_EQ(laterStatus, 0) << laterLint << "\n" << later;
}

}  // namespace
}  // namespace gabbleton::e2e
