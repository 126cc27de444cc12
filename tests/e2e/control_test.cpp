// The operator's control socket from outside: `gabbleton ctl` run as its own
// process against the real server, each command's effect seen by a raw HTTP
// client as a browser would see it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/harness.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct CtlResult {
  int status = -1;  // exit status; -1 when it did not end by itself
  std::string out;
  std::string err;
};

// Where a child runs, which program, and as whom (0: the test's own user).
struct Launch {
  fs::path dir;
  std::string binary = GABBLETON_BINARY;
  uid_t uid = 0;
  bool asOtherUser = false;
};

pid_t Start(const Launch& launch, const std::vector<std::string>& args, const fs::path& out,
            const fs::path& err) {
  return StartProgram(launch.binary, launch.dir, launch.asOtherUser ? launch.uid : geteuid(), args,
                      out, err);
}

CtlResult RunIn(const Launch& launch, const std::vector<std::string>& args) {
  const fs::path out = launch.dir / "ctl-out.txt";
  const fs::path err = launch.dir / "ctl-err.txt";
  CtlResult result;
  result.status = WaitForProgram(Start(launch, args, out, err), milliseconds(10000));
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  return result;
}

// `gabbleton ctl ARGS` in the server's working directory.
CtlResult Ctl(const ServerProcess& server, std::vector<std::string> args) {
  args.insert(args.begin(), "ctl");
  return RunIn(Launch{server.dir()}, args);
}

// The command must succeed; gives its output.
std::string CtlOk(const ServerProcess& server, const std::vector<std::string>& args) {
  const CtlResult result = Ctl(server, args);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  return result.out;
}

std::string Chat(const ServerProcess& server, const std::string& body) {
  return BodyOf(Exchange(server.port(), PostRequest("/Forum.X", body)));
}

// A newcomer's forum page: every message is new to it.
std::string Enter(const ServerProcess& server, const std::string& name) {
  return Chat(server, ChatBody(name, "0", "", "-1", "NEWUSER"));
}

// A known participant's refresh showing every message.
std::string Refresh(const ServerProcess& server, const std::string& name, const std::string& id,
                    const std::string& lastRead = "1") {
  return Chat(server, ChatBody(name, lastRead, "", id, NowTextAgo(0)));
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A structural JSON check: one value and nothing after it.
class JsonChecker {
 public:
  static bool Valid(const std::string& text) {
    JsonChecker checker(text);
    checker.Blanks();
    if (!checker.Value()) return false;
    checker.Blanks();
    return checker.at_ == text.size();
  }

 private:
  explicit JsonChecker(const std::string& text) : text_(text) {}
  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void Blanks() {
    while (Peek() == ' ' || Peek() == '\n' || Peek() == '\t' || Peek() == '\r') ++at_;
  }
  bool Literal(const char* word) {
    const std::string w = word;
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool String() {
    if (Peek() != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        const char e = Peek();
        ++at_;
        if (e == 'u') {
          for (int i = 0; i < 4; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(Peek()))) return false;
            ++at_;
          }
        } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
          return false;
        }
      }
    }
    return false;
  }
  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool Digits() {
    const std::size_t start = at_;
    while (std::isdigit(static_cast<unsigned char>(Peek()))) ++at_;
    return at_ > start;
  }
  bool Number() {
    if (Peek() == '-') ++at_;
    if (Peek() == '0') {
      ++at_;
    } else if (!Digits()) {
      return false;
    }
    if (Peek() == '.') {
      ++at_;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++at_;
      if (Peek() == '+' || Peek() == '-') ++at_;
      if (!Digits()) return false;
    }
    return true;
  }
  bool Sequence(char close, bool object) {
    ++at_;
    Blanks();
    if (Peek() == close) return ++at_, true;
    while (true) {
      Blanks();
      if (object) {
        if (!String()) return false;
        Blanks();
        if (Peek() != ':') return false;
        ++at_;
        Blanks();
      }
      if (!Value()) return false;
      Blanks();
      if (Peek() == close) return ++at_, true;
      if (Peek() != ',') return false;
      ++at_;
    }
  }
  bool Value() {
    switch (Peek()) {
      case '{': return Sequence('}', true);
      case '[': return Sequence(']', false);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }
  const std::string& text_;
  std::size_t at_ = 0;
};

TEST(ControlJsonChecker, TellsValidFromBroken) {
  EXPECT_TRUE(JsonChecker::Valid(R"({"a":[1,-2,{"b":"x\"y\u00e9"}],"c":true,"d":[0.5,1e+21,null]})"));
  for (const char* broken : {R"({"a":1,})", R"({"a" 1})", "[1 2]", "\"a\nb\"", "{} {}", "\"\\q\"",
                             "[.5]", "[1.]", "[01]", "[1,234]x", "[1e]"}) {
    EXPECT_FALSE(JsonChecker::Valid(broken)) << broken;
  }
}

class ControlTest : public ::testing::Test {
 protected:
  static ServerOptions Options() {
    ServerOptions options;
    options.forums = "Forum#001=Chess\r\n";
    options.logSettings = "1";
    return options;
  }
  ServerProcess server{Options()};
};

TEST_F(ControlTest, TheSocketIsTheOwnersOnly) {
  struct stat info {};
  ASSERT_EQ(lstat((server.dir() / "gabbleton.sock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The offset the server's clock has now, as "+0100".
std::string LocalZone() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char zone[16];
  std::strftime(zone, sizeof(zone), "%z", &local);
  return zone;
}

TEST_F(ControlTest, StatusNamesTheTwelveStatisticsAsTheWindowDoesWithUnits) {
  Enter(server, "Ann");
  // Before the first update every figure is uncounted; the update comes
  // every 5 s, the first one marking itself done.
  const std::string early = CtlOk(server, {"--json", "status"});
  std::string status;
  for (int i = 0; i < 150 && !Contains(status, "Total Server Connections: 1"); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    status = CtlOk(server, {"status"});
  }
  EXPECT_TRUE(Contains(status, "version: 1.0.1\nport: " + std::to_string(server.port()) + "\n"))
      << status;
  EXPECT_TRUE(std::regex_search(status, std::regex("\nrunning since: [A-Z][a-z]+ \\d\\d, \\d{4} "
                                                   "\\d\\d:\\d\\d:\\d\\d " + std::string("\\") +
                                                   LocalZone() + " \\(uptime \\d+ s\\)\n")))
      << status;
  EXPECT_TRUE(Contains(status, "server shutdown: off\n"));
  const std::string figures[][2] = {
      {"Total Server Connections", "[\\d,]+"},     {"Connections per Hour", "[\\d,]*\\.\\d\\d"},
      {"Average Response Time", "[\\d,.]+ s"},     {"Total Visitors", "\\d+"},
      {"Average Visitor Stay", "([\\d,.]+ s|not yet counted)"},   {"Current Visitor Count", "1"},
      {"Peak Visitor Count", "1"},                   {"Data Transmitted", "[\\d,.]+ MB"},
      {"Bandwidth consumed", "[\\d,.]+ Kb/s"},       {"Instant Average Bytes Transmitted", "([\\d,]+ bytes|not yet counted)"},
      {"Instant Average Bandwidth Consumed", "([\\d,.]+ Kb/s|not yet counted)"},
      {"Peak bandwidth", "([\\d,.]+ Kb/s|not yet counted)"},
  };
  for (const auto& [label, value] : figures) {
    EXPECT_TRUE(std::regex_search(status, std::regex("\n" + label + ": " + value + "\n")))
        << label << "\n" << status;
  }
  // JSON: numbers, and null for what is not counted yet.
  EXPECT_TRUE(Contains(early, R"("statistics":{"totalConnections":null,"connectionsPerHour":null,)"))
      << early;
  const std::string json = CtlOk(server, {"--json", "status"});
  EXPECT_TRUE(JsonChecker::Valid(json)) << json;
  EXPECT_TRUE(std::regex_search(json, std::regex(R"("currentVisitors":1,"peakVisitors":1,)"
                                                 R"("megabytesTransmitted":[\d.]+(e-\d+)?,)")))
      << json;
  EXPECT_TRUE(std::regex_search(json, std::regex(R"("runningSince":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d")")))
      << json;
}

TEST_F(ControlTest, EveryJsonAnswerParses) {
  Enter(server, "An%E9+%22Q%22");  // Latin-1 and quotes in a name
  Chat(server, ChatBody("Ann", "2", "tab%09and%5Cslash", "1", NowTextAgo(0)));
  CtlOk(server, {"ban", "127.0.0.9"});
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"status"}, {"forums"}, {"messages", "0"},
                                             {"participants", "0"}, {"bans"},
                                             {"post", "1", "a \"b\" \\ c"}, {"shutdown", "off"}}) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), command.begin(), command.end());
    const std::string out = CtlOk(server, args);
    SCOPED_TRACE(command.front());
    ASSERT_TRUE(out.ends_with("\n"));
    EXPECT_TRUE(JsonChecker::Valid(out)) << out;
  }
  const std::string forums = CtlOk(server, {"--json", "forums"});
  EXPECT_TRUE(Contains(forums, R"({"id":1,"name":"Chess","users":0,"header":null,"footer":null})"))
      << forums;
  const std::string participants = CtlOk(server, {"--json", "participants", "0"});
  EXPECT_TRUE(Contains(participants, "\"name\":\"An\xC3\xA9 \\\"Q\\\"\"")) << participants;
}

// A name typed on a UTF-8 page arrives as UTF-8 and stays so in JSON; a
// Latin-1 byte still becomes its character.
TEST_F(ControlTest, JsonKeepsUtf8NamesWhole) {
  Enter(server, "J%C3%BCrgen");
  Enter(server, "Ren%E9");
  const std::string participants = CtlOk(server, {"--json", "participants", "0"});
  EXPECT_TRUE(Contains(participants, "\"name\":\"J\xC3\xBCrgen\"")) << participants;
  EXPECT_TRUE(Contains(participants, "\"name\":\"Ren\xC3\xA9\"")) << participants;
  const std::string messages = CtlOk(server, {"--json", "messages", "0"});
  EXPECT_TRUE(JsonChecker::Valid(messages)) << messages;
  EXPECT_TRUE(Contains(messages, "J\xC3\xBCrgen")) << messages;
}

TEST_F(ControlTest, FailuresEndNonZeroWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string tryHelp = "\nTry 'gabbleton ctl --help'.\n";
  const Case cases[] = {
      {{"bogus"}, 2, "gabbleton ctl: unknown command: 'bogus'" + tryHelp},
      {{"forum", "delete", "0"}, 1, "gabbleton ctl: Sorry!  You cannot delete the Main Forum\n"},
      {{"forum", "delete", "7"}, 1, "gabbleton ctl: no such forum: '7' (see 'gabbleton ctl forums')\n"},
      {{"messages", "x"}, 1, "gabbleton ctl: no such forum: 'x' (see 'gabbleton ctl forums')\n"},
      {{"shutdown", "maybe"}, 2, "gabbleton ctl: shutdown takes 'on' or 'off'" + tryHelp},
      {{"messages", "0", "--tail"}, 2, "gabbleton ctl: unknown argument: --tail" + tryHelp},
      {{"post", "0"}, 2, "gabbleton ctl: wrong number of arguments for 'post'" + tryHelp},
      {{"--bogus", "status"}, 2, "gabbleton ctl: unknown option '--bogus'" + tryHelp},
      {{"delete-message", "0", "4294967298"}, 1,
       "gabbleton ctl: not a message number: '4294967298' (numbers run from 1 to 999999999)\n"},
      {{"delete-message", "0", "99"}, 1, "gabbleton ctl: no such message in the forum\n"},
      {{"kick", "0", "5"}, 1, "gabbleton ctl: no participant in that slot\n"},
      {{"status", "now"}, 2, "gabbleton ctl: wrong number of arguments for 'status'" + tryHelp},
      {{"unban", "10.1.1.1"}, 1, "gabbleton ctl: 10.1.1.1 is not banned\n"},
      {{}, 2, "gabbleton ctl: no command given\nTry 'gabbleton ctl --help'.\n"},
      {{"--control", "nowhere.sock", "status"}, 1,
       "gabbleton ctl: no server answers on nowhere.sock (No such file or directory)\n"},
  };
  for (const Case& c : cases) {
    const CtlResult result = Ctl(server, c.args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(ControlTest, APostAppearsInTheForumPage) {
  EXPECT_EQ(CtlOk(server, {"post", "0", "Rules:", "be", "kind"}), "posted as message 2\n");
  CtlOk(server, {"post", "0", "<B>Hi</B>", "--as", "Moderator"});
  const std::string page = Enter(server, "Ann");
  EXPECT_TRUE(Contains(page, "<TD WIDTH=175>Moderator</TD><TD><B>Hi</B></TD>")) << page;
  EXPECT_TRUE(Contains(page, "<TD WIDTH=175>Administrator</TD><TD>Rules: be kind</TD>")) << page;
  // Newest first, as the window's detail view lists them: number, time,
  // name and text, no markup but the operator's own.
  const std::string time = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}";
  const std::string messages = CtlOk(server, {"messages", "0"});
  EXPECT_TRUE(std::regex_match(messages, std::regex("\\[4\\] " + time + " Ann: \\.\\.\\.has entered the Forum\n"
                                                    "\\[3\\] " + time + " Moderator: <B>Hi</B>\n"
                                                    "\\[2\\] " + time + " Administrator: Rules: be kind\n"
                                                    "\\[1\\] " + time + " Administrator: Welcome !\n")))
      << messages;
  // --html: the author and text as stored, as the window's detail view shows them.
  const std::string html = CtlOk(server, {"messages", "0", "--html"});
  EXPECT_TRUE(html.starts_with("[4] <STRONG>Ann (F/30)</STRONG>")) << html;
  EXPECT_TRUE(html.ends_with("[3] Moderator - <B>Hi</B>\n[2] Administrator - Rules: be kind\n"
                             "[1] Administrator - Welcome !\n"))
      << html;
  const std::string json = CtlOk(server, {"--json", "messages", "0"});
  EXPECT_TRUE(std::regex_search(json, std::regex(R"(\{"number":3,"posted":"[^"]+","author":"Moderator",)"
                                                 R"("kind":"said","text":"<B>Hi</B>"\})")))
      << json;
}

TEST_F(ControlTest, ADeletedMessageIsGoneAndItsNumberNeverComesBack) {
  Enter(server, "Ann");  // message 2: Ann has entered
  Chat(server, ChatBody("Ann", "2", "buy+cheap+pills", "1", NowTextAgo(0)));  // message 3
  ASSERT_TRUE(Contains(CtlOk(server, {"messages", "0"}), "[3] ")) << CtlOk(server, {"messages", "0"});
  EXPECT_EQ(CtlOk(server, {"delete-message", "0", "3"}), "message 3 deleted\n");

  // A reader who has not yet been shown it never sees it; nor does a newcomer.
  const std::string reader = Refresh(server, "Ann", "1", "2");
  EXPECT_FALSE(Contains(reader, "pills")) << reader;
  EXPECT_TRUE(Contains(reader, "No New Messages")) << reader;
  EXPECT_FALSE(Contains(Enter(server, "Bob"), "pills"));
  // The next message gets a number of its own.
  const std::string messages = CtlOk(server, {"messages", "0"});
  EXPECT_TRUE(messages.starts_with("[4] ")) << messages;
  EXPECT_FALSE(Contains(messages, "[3]"));
  EXPECT_EQ(Ctl(server, {"delete-message", "0", "3"}).status, 1);
}

TEST_F(ControlTest, AKickedVisitorIsGoneFromTheTableAndTheUsersLog) {
  Enter(server, "Ann");
  Enter(server, "Bob");
  const std::string before = CtlOk(server, {"participants", "0"});
  EXPECT_TRUE(std::regex_search(before, std::regex("^1: Ann \\(F/30\\) from 127\\.0\\.0\\.1, idle \\d+ s\n"
                                                   "2: Bob \\(F/30\\) from 127\\.0\\.0\\.1, idle \\d+ s\n$")))
      << before;
  EXPECT_EQ(CtlOk(server, {"kick", "0", "1"}), "participant 1 removed\n");
  const std::string page = Refresh(server, "Bob", "2");
  EXPECT_FALSE(Contains(page, "Ann [127.0.0.1]")) << page;
  EXPECT_TRUE(Contains(page, "<I>Bob [127.0.0.1]</I>")) << page;
  EXPECT_FALSE(Contains(CtlOk(server, {"participants", "0"}), "Ann"));
  EXPECT_TRUE(Contains(CtlOk(server, {"forums"}), "0: Main Forum - 1 users"));
  const std::string log = ReadFile(server.dir() / "GabbletonUsers.LOG");
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\",\"LOGOFF\",\" 0\",\"Ann \\[127\\.0\\.0\\.1\\]\",\"\\d*\",\"F/30\",\"\"\r\n")))
      << log;
}

// One request from a chosen loopback source address; the answer, empty
// when the server closed without one.
std::string ExchangeFrom(const char* source, int port, bool* closed) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)), 0);
  const std::string request = "GET /Gabbleton/ HTTP/1.0\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  *closed = false;
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  char buffer[65536];
  while (true) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      *closed = n == 0 || errno == ECONNRESET;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

TEST_F(ControlTest, ABannedAddressIsTurnedAwayUntilUnbanned) {
  EXPECT_EQ(CtlOk(server, {"ban", "127.0.0.7"}),
            "127.0.0.7 banned; 'gabbleton ctl save' keeps the list in Gabbleton.INI\n");
  bool closed = false;
  const std::string refused = ExchangeFrom("127.0.0.7", server.port(), &closed);
  EXPECT_TRUE(refused.starts_with("HTTP/1.0 403 Forbidden\r\n")) << refused;
  EXPECT_FALSE(Contains(refused, "200 OK")) << refused;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Contains(ExchangeFrom("127.0.0.8", server.port(), &closed), "200 OK"));
  EXPECT_EQ(CtlOk(server, {"bans"}), "127.0.0.7\n");

  CtlOk(server, {"save"});
  EXPECT_TRUE(Contains(ReadFile(server.dir() / "Gabbleton.INI"), "[Banned]\r\nAddress=127.0.0.7\r\n"));
  CtlOk(server, {"unban", "127.0.0.7"});
  EXPECT_TRUE(Contains(ExchangeFrom("127.0.0.7", server.port(), &closed), "200 OK"));
  EXPECT_EQ(CtlOk(server, {"bans"}), "");
  EXPECT_EQ(Ctl(server, {"ban", "not-an-address"}).status, 1);
}

TEST_F(ControlTest, ShutdownRestartAndTheForumList) {
  CtlOk(server, {"shutdown", "on"});
  EXPECT_TRUE(Contains(CtlOk(server, {"status"}), "server shutdown: on\n"));
  Client refused(server.port());
  EXPECT_TRUE(refused.ClosedByServer(milliseconds(3000)));
  CtlOk(server, {"shutdown", "off"});

  CtlOk(server, {"post", "0", "before the restart"});
  EXPECT_EQ(CtlOk(server, {"restart"}), "server restarted\n");
  EXPECT_FALSE(Contains(Enter(server, "Ann"), "before the restart"));

  EXPECT_EQ(CtlOk(server, {"forum", "add", "Go", "Club"}),
            "forum 2 added; 'gabbleton ctl reload-templates' (or a restart) reads its template "
            "files\n");
  EXPECT_TRUE(Contains(CtlOk(server, {"forums"}), "2: Go Club - 0 users - no template files\n"));
  // A theme's shared pair dresses every forum without a file of its own.
  std::ofstream(server.dir() / "HEAD.htm", std::ios::binary) << "<H1>All</H1>";
  std::ofstream(server.dir() / "foot.HTM", std::ios::binary) << "<HR>";
  std::ofstream(server.dir() / "HEAD2.htm", std::ios::binary) << "<H1>Go</H1>";
  EXPECT_EQ(CtlOk(server, {"forums"}), "0: Main Forum - 1 users - HEAD.htm, foot.HTM\n"
                                       "1: Chess - 0 users - HEAD.htm, foot.HTM\n"
                                       "2: Go Club - 0 users - HEAD2.htm, foot.HTM\n");
  const std::string selection =
      BodyOf(Exchange(server.port(), PostRequest("/UserLogin.X", "UserName=Ann&Sex=F&Age=30")));
  EXPECT_TRUE(Contains(selection, ">Go Club</TD>")) << selection;
  EXPECT_EQ(CtlOk(server, {"forum", "delete", "1"}),
            "forum 1 deleted; the forums after it moved up\n");
  EXPECT_TRUE(Contains(CtlOk(server, {"forums"}), "1: Go Club - "));
}

// Messages belong to a forum by its name in the history file: a second forum
// of one name would share the first one's, so it is never listed.
TEST_F(ControlTest, AForumNameAlreadyListedIsRefused) {
  EXPECT_EQ(CtlOk(server, {"forum", "add", "Go", "Club"}),
            "forum 2 added; 'gabbleton ctl reload-templates' (or a restart) reads its template "
            "files\n");
  const std::string listed = CtlOk(server, {"forums"});
  const std::string refusal =
      "There is a forum of that name already. Forum names must differ by more than letter case "
      "and blanks around them.";
  struct Case {
    std::vector<std::string> name;
    std::string listedAs;
  };
  const Case cases[] = {
      {{"Go", "Club"}, "forum 2: Go Club"},
      {{" go club "}, "forum 2: Go Club"},
      {{"CHESS"}, "forum 1: Chess"},
      {{"main", "forum"}, "forum 0: Main Forum"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"forum", "add"};
    args.insert(args.end(), c.name.begin(), c.name.end());
    const CtlResult result = Ctl(server, args);
    SCOPED_TRACE(c.listedAs);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "gabbleton ctl: " + refusal + " (" + c.listedAs + ")\n");
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(CtlOk(server, {"forums"}), listed);
  // An empty name adds nothing and says so rather than naming a forum.
  const CtlResult empty = Ctl(server, {"forum", "add", ""});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "gabbleton ctl: forum add needs a name\nTry 'gabbleton ctl --help'.\n");
  EXPECT_EQ(CtlOk(server, {"forums"}), listed);
}

TEST_F(ControlTest, ReloadTemplatesKeepsParticipantsAndMessages) {
  std::ofstream(server.dir() / "HEAD0.htm", std::ios::binary) << "<H1>Old</H1>";
  CtlOk(server, {"reload-templates"});
  Enter(server, "Ann");
  Chat(server, ChatBody("Ann", "2", "keep+me", "1", NowTextAgo(0)));
  std::ofstream(server.dir() / "HEAD0.htm", std::ios::binary | std::ios::trunc) << "<H1>New</H1>";
  EXPECT_EQ(CtlOk(server, {"reload-templates"}), "templates reloaded\n");
  const std::string page = Refresh(server, "Ann", "1");
  EXPECT_TRUE(page.starts_with("<H1>New</H1>")) << page;
  EXPECT_TRUE(Contains(page, "<TD>keep me</TD>")) << page;
  EXPECT_TRUE(Contains(page, "<I>Ann [127.0.0.1]</I>")) << page;
}

TEST_F(ControlTest, FollowPrintsNewMessagesAsTheyArrive) {
  struct Form {
    std::vector<std::string> args;
    std::string expected;  // a pattern
  };
  const std::string time = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}";
  const Form forms[] = {
      {{"ctl", "messages", "0", "--follow"},
       "\\[1\\] " + time + " Administrator: Welcome !\n\\[2\\] " + time + " Administrator: fresh news\n"},
      {{"ctl", "messages", "0", "--follow", "--html"},
       "\\[1\\] Administrator - Welcome !\n\\[2\\] Administrator - fresh news\n"},
      {{"ctl", "--json", "messages", "0", "--follow"},
       R"(\{"number":1,[^\n]*"text":"Welcome !"\}\n\{"number":2,[^\n]*"text":"fresh news"\}\n)"},
  };
  CtlOk(server, {"restart"});
  for (const Form& form : forms) {
    SCOPED_TRACE(form.args.back());
    const fs::path out = server.dir() / "follow-out.txt";
    const pid_t follower = Start(Launch{server.dir()}, form.args, out, server.dir() / "follow-err.txt");
    std::string seen;
    for (int i = 0; i < 250 && !Contains(seen, "Welcome !"); ++i) {
      std::this_thread::sleep_for(milliseconds(20));
      seen = ReadFile(out);
    }
    CtlOk(server, {"post", "0", "fresh", "news"});
    for (int i = 0; i < 250 && !Contains(seen, "fresh news"); ++i) {
      std::this_thread::sleep_for(milliseconds(20));
      seen = ReadFile(out);
    }
    kill(follower, SIGTERM);
    WaitForProgram(follower, milliseconds(5000));
    EXPECT_TRUE(std::regex_match(seen, std::regex(form.expected))) << seen;
    CtlOk(server, {"restart"});  // the next form starts from the welcome again
  }
}

TEST(ControlSocketStart, ASecondServerOnTheSameSocketFails) {
  ServerProcess first;
  char pattern[] = "/tmp/gabbleton-second-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const std::string socket = (first.dir() / "gabbleton.sock").string();
  const CtlResult second = RunIn(Launch{dir}, {"--headless", "--control", socket});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "gabbleton: start-up failed: another server answers on the control socket " +
                            socket + " (stop it, or give this one --control PATH)\n");
  // The first one still answers on it.
  EXPECT_EQ(Ctl(first, {"bans"}).status, 0);
  fs::remove_all(dir);
}

TEST(ControlSocketStart, AStaleSocketFileDoesNotBlockTheNextStart) {
  char pattern[] = "/tmp/gabbleton-stale-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const std::string path = (dir / "left.sock").string();
  // What a crashed server leaves: the file of a socket nobody listens on.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
  ASSERT_TRUE(fs::is_socket(path));
  {
    ServerOptions options;
    options.extraArgs = {"--control", path};
    ServerProcess server(options);
    EXPECT_EQ(Ctl(server, {"--control", path, "status"}).status, 0);
  }
  // An orderly exit takes the file away.
  EXPECT_FALSE(fs::exists(path));
  fs::remove_all(dir);
}

TEST(ControlSocketStart, NoneOpensNoSocket) {
  ServerOptions options;
  options.extraArgs = {"--control", "none"};
  ServerProcess server(options);
  EXPECT_FALSE(fs::exists(server.dir() / "gabbleton.sock"));
  EXPECT_EQ(Ctl(server, {"status"}).status, 1);
}

TEST(ControlSocketPeers, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  ServerProcess server;
  // A copy of the binary the other user can run, in a directory it can enter.
  char pattern[] = "/tmp/gabbleton-peer-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                           fs::perms::group_read | fs::perms::others_read | fs::perms::others_write);
  fs::copy_file(GABBLETON_BINARY, dir / "gabbleton");
  fs::permissions(dir / "gabbleton", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  fs::permissions(server.dir(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const std::string socket = (server.dir() / "gabbleton.sock").string();
  Launch nobody{dir, (dir / "gabbleton").string(), 65534, true};

  // The file's mode keeps the other user out.
  const CtlResult byMode = RunIn(nobody, {"ctl", "--control", socket, "status"});
  EXPECT_EQ(byMode.status, 1);
  EXPECT_EQ(byMode.err, "gabbleton ctl: no server answers on " + socket + " (Permission denied)\n");
  EXPECT_EQ(byMode.out, "");

  // With the mode widened by hand, the server still refuses the peer.
  ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
  const CtlResult byPeer = RunIn(nobody, {"ctl", "--control", socket, "shutdown", "on"});
  EXPECT_EQ(byPeer.status, 1);
  EXPECT_EQ(byPeer.err,
            "gabbleton ctl: permission denied: only the server's own user or root may control it\n");
  EXPECT_TRUE(Contains(CtlOk(server, {"status"}), "server shutdown: off\n"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace gabbleton::e2e
