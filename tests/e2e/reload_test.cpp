// Reload on the real server: SIGHUP and `gabbleton ctl reload` read
// Gabbleton.INI again and keep every participant, message and counter;
// what can change while running applies, what cannot waits for the next
// start, and a file with a problem is refused whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/raw_clients.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A loopback port from 10000 to 32000 that nobody listens on now; -1 when
// none was found in a few draws.
int PortInRange() {
  std::mt19937 draw(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = 10000 + static_cast<int>(draw() % 22000);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    if (free) return port;
  }
  return -1;
}

// The settings file as the harness writes it, with these [Gabbleton] lines
// and forums, on the given port.
std::string SettingsText(int port, const std::string& lines, const std::string& forums = "",
                         const std::string& rest = "") {
  return "[Gabbleton]\r\nLogSettings=2\r\nPortNumber=" + std::to_string(port) +
         "\r\nMaxMessages=25\r\nHTMLPath=\\\r\nLocalServerName=127.0.0.1\r\nShowHostName= 1\r\n"
         "IdleLimit=120\r\nGMTAdjust=-0600\r\n" +
         lines + "[Forums]\r\n" + forums + rest;
}

void WriteSettings(const ServerProcess& server, const std::string& text) {
  std::ofstream(server.dir() / "Gabbleton.INI", std::ios::binary) << text;
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sends SIGHUP and waits for the server's word on it, written after what
// stderr held before; that word, or empty after the time limit.
std::string Reload(const ServerProcess& server) {
  const std::size_t before = server.Stderr().size();
  server.Signal(SIGHUP);
  const auto end = Clock::now() + seconds(10);
  while (Clock::now() < end) {
    const std::string text = server.Stderr();
    if (text.size() > before) {
      const std::string told = text.substr(before);
      const bool whole = Contains(told, "SIGHUP: ") && told.back() == '\n';
      if (whole) {
        // The lines after the first come in the same turn of the loop.
        std::this_thread::sleep_for(milliseconds(100));
        return server.Stderr().substr(before);
      }
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return "";
}

std::string Messages(const ServerProcess& server, const std::string& forum) {
  const CtlRun run = RunCtl(server, {"messages", forum});
  EXPECT_EQ(run.status, 0) << run.out;
  return run.out;
}

// -- Conversation mode: a participant as its browser knows it ---------------

// Logs in and enters the Main Forum; the conversation page it gets.
std::string Enter(int port, const std::string& name) {
  const std::string selection = BodyOf(
      Ask(port, PostRequest("/UserLogin.X", "UserName=" + UrlEncode(name) + "&Sex=F&Age=30")));
  const auto field = selection.find("name=\"Forum_ID\" value=\"0\"");
  if (field == std::string::npos) return selection;
  const auto start = selection.rfind("<form", field);
  const std::string form = selection.substr(start, selection.find("</form>", field) - start);
  return BodyOf(Ask(port, PostRequest("/Forum.X", FormBody(HiddenFields(form)))));
}

// Sends the page with a typed message; the page that answers.
std::string Send(int port, const std::string& page, const std::string& message) {
  const std::string body = FormBody(HiddenFields(page)) + "&Message=" + UrlEncode(message);
  return BodyOf(Ask(port, PostRequest("/Forum.X", body)));
}

// -- Figures -----------------------------------------------------------------

// A sample of the metrics text; -1 when the series is missing.
double Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

std::string Scrape(int metricsPort) { return BodyOf(Exchange(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n")); }

// A line of ctl status, without its label: "uptime" aside, the figures
// the statistics update wrote last.
std::string StatusLine(const ServerProcess& server, const std::string& label) {
  const CtlRun run = RunCtl(server, {"status"});
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(label + ": ")) return line.substr(label.size() + 2);
  }
  return "<missing>";
}

// Waits until the statistics show Total Server Connections of at least
// `least` (the update runs every 5 s, from the second tick on); the figure.
long WaitForConnections(const ServerProcess& server, long least) {
  long figure = -1;
  const auto end = Clock::now() + seconds(15);
  while (Clock::now() < end) {
    const std::string text = StatusLine(server, "Total Server Connections");
    figure = text.empty() || text.find_first_not_of("0123456789,") != std::string::npos
                 ? -1
                 : std::stol(std::regex_replace(text, std::regex(","), ""));
    if (figure >= least) return figure;
    std::this_thread::sleep_for(milliseconds(250));
  }
  return figure;
}

TEST(Reload, KeepsEveryParticipantMessageAndCounter) {
  const int metricsPort = PortInRange();
  ASSERT_GT(metricsPort, 0);
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  options.settings = "Conversation=1\r\nFloodLimit=0\r\nMetricsAddress=127.0.0.1:" +
                     std::to_string(metricsPort) + "\r\n";
  ServerProcess server(options);
  const int port = server.port();

  std::string page = Enter(port, "Alice");
  const std::string key = FieldOf(page, "Key");
  ASSERT_NE(key, "<missing>") << page;
  page = Send(port, page, "before the reload");
  const long connections = WaitForConnections(server, 1);
  ASSERT_GT(connections, 0);
  const std::string since = StatusLine(server, "running since");
  const std::string before = Scrape(metricsPort);
  const double stored = Sample(before, "gabbleton_messages_stored_total{forum=\"Main Forum\"}");
  ASSERT_GE(stored, 2) << before;  // the entering line and the post
  std::this_thread::sleep_for(milliseconds(1100));  // a restart would show in the start time

  const std::string told = Reload(server);
  ASSERT_TRUE(Contains(told, "gabbleton: SIGHUP: Gabbleton.INI and the templates reloaded; every "
                             "participant, stream, message and counter kept\n"))
      << server.Stderr();

  // The same page posts on with the same key: nobody was logged out.
  const std::string after = Send(port, page, "after the reload");
  EXPECT_EQ(FieldOf(after, "Key"), key) << after;
  const std::string messages = Messages(server, "0");
  EXPECT_TRUE(Contains(messages, "Alice: before the reload\n")) << messages;
  EXPECT_TRUE(Contains(messages, "Alice: after the reload\n")) << messages;
  EXPECT_TRUE(Contains(RunCtl(server, {"participants", "0"}).out, "1: Alice (F/30)"));
  EXPECT_EQ(StatusLine(server, "running since").substr(0, 30), since.substr(0, 30));
  EXPECT_GE(WaitForConnections(server, connections), connections);
  const std::string later = Scrape(metricsPort);
  EXPECT_EQ(Sample(later, "gabbleton_messages_stored_total{forum=\"Main Forum\"}"), stored + 1) << later;
  EXPECT_GE(Sample(later, "gabbleton_connections_served_total"),
            Sample(before, "gabbleton_connections_served_total"))
      << later;
}

// Classic mode's forum exchange, as a visitor's page posts it.
std::string Post(int port, const std::string& message) {
  return BodyOf(Exchange(port, PostRequest("/Forum.X", ChatBody("Ann", "1", message, "1",
                                                                 NowTextAgo(0), "1"))));
}

TEST(Reload, AFloodLimitAppliesAndANewPortWaitsForTheNextStart) {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  ServerProcess server(options);
  const int port = server.port();
  Exchange(port, PostRequest("/Forum.X", ChatBody("Ann", "0", "", "-1", "NEWUSER", "1")));
  Post(port, "one");
  Post(port, "two");
  ASSERT_TRUE(Contains(Messages(server, "1"), "Ann: two\n"));

  const int newPort = PortInRange();
  WriteSettings(server, SettingsText(newPort, "FloodLimit=1/60\r\n", "Forum#001=Chess\r\n"));
  const std::string told = Reload(server);
  EXPECT_TRUE(Contains(told, "gabbleton: reload: PortNumber=" + std::to_string(newPort) +
                                 " takes effect at the next start\n"))
      << told;
  EXPECT_TRUE(Contains(told, "gabbleton: reload: changed: FloodLimit=1/60\n")) << told;

  // One post a minute now: of two at once, the second is not stored.
  Post(port, "three");
  Post(port, "four");
  const std::string messages = Messages(server, "1");
  EXPECT_FALSE(Contains(messages, "Ann: four\n")) << messages;
  // Served on the port it started on; a save keeps the file's new port.
  EXPECT_TRUE(VisitOnce(port, "/Ad/").answered);
  EXPECT_TRUE(Contains(RunCtl(server, {"status"}).out, "\nport: " + std::to_string(port) + "\n"));
  ASSERT_EQ(RunCtl(server, {"save"}).status, 0);
  EXPECT_TRUE(Contains(FileText(server.dir() / "Gabbleton.INI"),
                       "\r\nPortNumber=" + std::to_string(newPort) + "\r\n"));
}

TEST(Reload, AFileWithAProblemIsRefusedAndTheOldSettingsStay) {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  ServerProcess server(options);
  const int port = server.port();
  Exchange(port, PostRequest("/Forum.X", ChatBody("Ann", "0", "", "-1", "NEWUSER", "1")));
  // A misspelt key beside a flood limit: nothing of the file applies.
  WriteSettings(server, SettingsText(port, "FloodLimit=1/60\r\nIdelLimit=30\r\n", "Forum#001=Chess\r\n"));

  const std::string told = Reload(server);
  EXPECT_TRUE(std::regex_search(told, std::regex("(^|\n)gabbleton: Gabbleton\\.INI:11: [^\n]*IdelLimit")))
      << told;
  EXPECT_TRUE(Contains(told, "gabbleton: SIGHUP: reload refused: 1 problem in Gabbleton.INI; nothing "
                             "was applied, the settings in force stay\n"))
      << told;
  Post(port, "one");
  Post(port, "two");
  const std::string messages = Messages(server, "1");
  EXPECT_TRUE(Contains(messages, "Ann: one\n")) << messages;
  EXPECT_TRUE(Contains(messages, "Ann: two\n")) << messages;

  // ctl says the same and exits 1.
  const CtlRun run = RunCtl(server, {"reload"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("(^|\n)Gabbleton\\.INI:11: [^\n]*IdelLimit"))) << run.out;
  EXPECT_TRUE(Contains(run.out, "gabbleton ctl: reload refused: 1 problem in Gabbleton.INI")) << run.out;
}

TEST(Reload, CtlReloadTellsWhatAppliedAndKeepsUnsavedBans) {
  ServerProcess server;
  const int port = server.port();
  ASSERT_EQ(RunCtl(server, {"ban", "192.0.2.7"}).status, 0);  // not saved
  WriteSettings(server, SettingsText(port, "MaxPerAddress=8\r\n", "Forum#001=Chess\r\n",
                                     "[Banned]\r\nAddress=203.0.113.9\r\n"));

  const CtlRun run = RunCtl(server, {"reload"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out,
            "Gabbleton.INI and the templates reloaded; every participant, stream, message and counter "
            "kept\n"
            "changed: MaxPerAddress=8, forum 1 \"Chess\" added, 1 ban added\n"
            "1 ban made since the last save is not in Gabbleton.INI and stays in force; 'gabbleton "
            "ctl save' writes it\n");
  EXPECT_EQ(RunCtl(server, {"bans"}).out, "203.0.113.9\n192.0.2.7\n");
  EXPECT_TRUE(Contains(RunCtl(server, {"forums"}).out, "1: Chess - 0 users"));
  EXPECT_TRUE(server.WaitForStderr("gabbleton: ctl reload by uid " + std::to_string(server.uid()) +
                                       ": Gabbleton.INI and the templates reloaded",
                                   seconds(2)))
      << server.Stderr();

  ASSERT_EQ(RunCtl(server, {"save"}).status, 0);
  EXPECT_TRUE(Contains(FileText(server.dir() / "Gabbleton.INI"),
                       "[Banned]\r\nAddress=203.0.113.9\r\nAddress=192.0.2.7\r\n"));
  // Saved, the ban is the file's: a reload tells of none kept.
  const CtlRun again = RunCtl(server, {"reload"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_FALSE(Contains(again.out, "since the last save")) << again.out;
}

}  // namespace
}  // namespace gabbleton::e2e
