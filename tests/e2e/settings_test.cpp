// The settings file and the opt-in keys from the operator's side: files as
// editors write them, values that must stop the start, the charset of every
// answer, and shared templates, all through the real binary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace gabbleton::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A server started with a settings file of the test's own, written exactly
// as given; `port` is the port that file names.
struct OwnSettingsServer {
  explicit OwnSettingsServer(const std::string& settingsFile, int chosenPort,
                             std::vector<std::pair<std::string, std::string>> files = {})
      : port(chosenPort), server(Options(settingsFile, std::move(files))) {}

  static ServerOptions Options(const std::string& settingsFile,
                               std::vector<std::pair<std::string, std::string>> files) {
    ServerOptions options;
    // Written after the harness's own settings file, so it replaces it.
    files.emplace_back("Gabbleton.INI", settingsFile);
    options.files = std::move(files);
    return options;
  }

  std::string Get(const std::string& path) const {
    return Exchange(port, "GET " + path + " HTTP/1.0\r\n\r\n");
  }
  std::string Post(const std::string& path, const std::string& body) const {
    return Exchange(port, PostRequest(path, body));
  }

  int port;
  ServerProcess server;
};

std::string EnterBody(const std::string& forum, const std::string& userName) {
  return "Forum_ID=" + forum + "&UserName=" + userName +
         "&LastRead=0&Message=&User_ID=-1&IconURL=&Private=&Time=NEWUSER&SexAge=F%2F30";
}

// How a start-up that should fail ended: its exit status and what it said.
struct Ended {
  bool exited = false;
  int status = -1;
  std::string stderrText;
};

// Runs the server on the given settings file until it ends by itself; a
// server still running after 10 seconds is stopped and counts as not ended.
Ended RunUntilItEnds(const std::string& settingsFile) {
  char pattern[] = "/tmp/gabbleton-e2e-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  std::ofstream(dir / "Gabbleton.INI", std::ios::binary) << settingsFile;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    char binary[] = GABBLETON_BINARY;
    char headless[] = "--headless";
    char* argv[] = {binary, headless, nullptr};
    execv(binary, argv);
    _exit(127);
  }
  Ended ended;
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 200 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(milliseconds(50));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    ended.exited = true;
    ended.status = WEXITSTATUS(status);
  }
  ended.stderrText = ReadFile(dir / "stderr.txt");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return ended;
}

std::string SettingsWithPort(const std::string& port, const std::string& more = "") {
  return "[Gabbleton]\r\nLogSettings=2\r\nPortNumber=" + port +
         "\r\nMaxMessages=25\r\nHTMLPath=\\\r\nLocalServerName=127.0.0.1\r\nShowHostName= 1\r\n"
         "IdleLimit=120\r\nGMTAdjust=-0600\r\n" +
         more + "[Forums]\r\nForum#001=Chess\r\n";
}

TEST(SettingsFile, ALinuxEditedFileServesOnItsPortWithEveryForum) {
  const int port = FreePort();
  // LF line ends, no line end after the last forum, and a forum line with a
  // one-digit number.
  const std::string file = "[Gabbleton]\nLogSettings=2\nPortNumber=" + std::to_string(port) +
                           "\nLocalServerName=127.0.0.1\n[Forums]\nForum#001=Chess\n"
                           "Forum#1=Backgammon\nForum#003=Music";
  OwnSettingsServer own(file, port);

  const std::string selection = BodyOf(own.Post("/UserLogin.X", "UserName=Ann&Sex=F&Age=30"));
  for (const char* forum : {">Main Forum</TD>", ">Chess</TD>", ">ckgammon</TD>", ">Music</TD>"}) {
    EXPECT_NE(selection.find(forum), std::string::npos) << forum << "\n" << selection;
  }
  // The operator is told why the forum lost its first letters.
  EXPECT_NE(own.server.Stderr().find(
                "gabbleton: Gabbleton.INI:7: forum line \"Forum#1=Backgammon\" has no three-digit "
                "number; its name is read from the eleventh character: \"ckgammon\"\n"),
            std::string::npos)
      << own.server.Stderr();

  // Saving writes CR LF line ends again.
  own.server.Signal(SIGUSR2);
  ASSERT_TRUE(own.server.WaitForStderr("settings saved", milliseconds(3000)));
  const std::string saved = ReadFile(own.server.dir() / "Gabbleton.INI");
  EXPECT_NE(saved.find("PortNumber=" + std::to_string(port) +
                       "\r\nMaxMessages=25\r\n"),
            std::string::npos)
      << saved;
  EXPECT_TRUE(saved.ends_with(
      "[Forums]\r\nForum#001=Chess\r\nForum#002=ckgammon\r\nForum#003=Music\r\n"))
      << saved;
}

TEST(SettingsFile, APortThatIsNoPortStopsTheStart) {
  for (const std::string port : {"abc", "-1", "70000", "65536", "", "80x", "8.5"}) {
    SCOPED_TRACE("PortNumber=" + port);
    const Ended ended = RunUntilItEnds(SettingsWithPort(port));

    EXPECT_TRUE(ended.exited) << ended.stderrText;
    EXPECT_NE(ended.status, 0);
    EXPECT_NE(ended.stderrText.find("gabbleton: start-up failed: PortNumber \"" + port +
                                    "\" in Gabbleton.INI is not a port number: it must be a "
                                    "whole number from 0 to 65535.\n"),
              std::string::npos)
        << ended.stderrText;
    EXPECT_EQ(ended.stderrText.find("serving on port"), std::string::npos) << ended.stderrText;
  }
}

TEST(SettingsFile, APortWithLeadingZerosServesOnItsNumber) {
  for (const std::string zeros : {"0", "000"}) {
    const int port = FreePort();
    const std::string text = zeros + std::to_string(port);
    SCOPED_TRACE("PortNumber=" + text);
    OwnSettingsServer own(SettingsWithPort(text), port);
    const std::string answer = own.Get("/Ad/");
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
    EXPECT_NE(own.server.Stderr().find("serving on port " + std::to_string(port) + " "),
              std::string::npos)
        << own.server.Stderr();
  }
}

TEST(SettingsFile, AListenAddressThatCannotBeListenedOnStopsTheStart) {
  const std::string port = std::to_string(FreePort());
  struct Case {
    std::string setting;
    std::string said;
  };
  const Case cases[] = {
      {"localhost", "ListenAddress \"localhost\" in Gabbleton.INI: \"localhost\" is not an IPv4 or "
                    "IPv6 address (for example 127.0.0.1, ::1, or :: for every address of both "
                    "families).\n"},
      {"127.0.0.1, 127.0.0.011", "ListenAddress \"127.0.0.1, 127.0.0.011\" in Gabbleton.INI: "
                                 "\"127.0.0.011\" is not an IPv4 or IPv6 address"},
      // An address of no interface of this machine.
      {"127.0.0.1,192.0.2.1", "cannot listen on 192.0.2.1 port " + port + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const Ended ended = RunUntilItEnds(SettingsWithPort(port, "ListenAddress=" + c.setting + "\r\n"));
    EXPECT_TRUE(ended.exited) << ended.stderrText;
    EXPECT_NE(ended.status, 0);
    EXPECT_NE(ended.stderrText.find("gabbleton: start-up failed: " + c.said), std::string::npos)
        << ended.stderrText;
    EXPECT_EQ(ended.stderrText.find("serving on port"), std::string::npos) << ended.stderrText;
  }
}

TEST(SettingsFile, AnIdleLimitBeyondRangeFallsBackTo120) {
  ServerOptions options;
  options.idleLimit = "99999";
  ServerProcess server(options);
  EXPECT_NE(server.Stderr().find("Error - Caught in 'LoadSettings' # 6 - Overflow"),
            std::string::npos)
      << server.Stderr();

  // A visitor is not timed out at once: a page a minute old still works.
  const std::string page = BodyOf(Exchange(
      server.port(), PostRequest("/Forum.X", EnterBody("0", "Ann"))));
  ASSERT_EQ(Hidden(page, "User_ID"), "1") << page;
  const std::string later = BodyOf(Exchange(
      server.port(),
      PostRequest("/Forum.X", "Forum_ID=0&UserName=Ann&LastRead=2&Message=&User_ID=1&IconURL="
                              "&Private=&Time=" + NowTextAgo(60) + "&SexAge=F%2F30")));
  EXPECT_EQ(later.find("timed out"), std::string::npos) << later;
  EXPECT_EQ(Hidden(later, "User_ID"), "1") << later;

  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitForStderr("settings saved", milliseconds(3000)));
  EXPECT_NE(ReadFile(server.dir() / "Gabbleton.INI").find("\r\nIdleLimit=120\r\n"),
            std::string::npos);
}

// The header section of every kind of answer: a page, the statistics page,
// a pointer page and the forum page.
std::vector<std::string> HeadersOfEveryKind(const OwnSettingsServer& own) {
  std::vector<std::string> answers = {
      own.Get("/Gabbleton/"), own.Get("/Stats/"), own.Get("/elsewhere"),
      own.Post("/UserLogin.X", "UserName=Ann&Sex=F&Age=30"),
      own.Post("/Forum.X", EnterBody("1", "Bob"))};
  for (std::string& answer : answers) answer = answer.substr(0, answer.find("\r\n\r\n") + 4);
  return answers;
}

TEST(Charset, AbsentTheHeaderIsAsBefore) {
  const int port = FreePort();
  OwnSettingsServer own(SettingsWithPort(std::to_string(port)), port);
  const std::regex before(
      "HTTP/1\\.0 200 OK\r\n"
      "Date: \\w{3} \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT -0600\r\n"
      "Server: Gabbleton v\\.1\\.0\\.1\r\n"
      "Content-Type: text/html\r\n"
      "Pragma: no-cache\r\n"
      "Content-Length: \\d+\r\n\r\n");
  for (const std::string& header : HeadersOfEveryKind(own)) {
    EXPECT_TRUE(std::regex_match(header, before)) << header;
  }
}

TEST(Charset, SetEveryAnswerDeclaresIt) {
  const int port = FreePort();
  OwnSettingsServer own(SettingsWithPort(std::to_string(port), "Charset= utf-8 \r\n"), port);
  const std::regex declared(
      "HTTP/1\\.0 200 OK\r\n"
      "Date: \\w{3} \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT -0600\r\n"
      "Server: Gabbleton v\\.1\\.0\\.1\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Pragma: no-cache\r\n"
      "Content-Length: \\d+\r\n\r\n");
  for (const std::string& header : HeadersOfEveryKind(own)) {
    EXPECT_TRUE(std::regex_match(header, declared)) << header;
  }
}

TEST(Charset, Utf8TextComesBackByteForByte) {
  const int port = FreePort();
  OwnSettingsServer own(SettingsWithPort(std::to_string(port), "Charset=utf-8\r\n"), port);
  // "Zoë" and a message in French, Russian, Japanese and an emoji, as a
  // browser posts them from a UTF-8 page.
  const std::string name = "Zo\xC3\xAB";
  const std::string message =
      "caf\xC3\xA9 \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
      "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
  const std::string postedMessage =
      "caf%C3%A9+%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82+%E6%97%A5%E6%9C%AC+%F0%9F%98%80";

  const std::string selection = BodyOf(own.Post("/UserLogin.X", "UserName=Zo%C3%AB&Sex=F&Age=30"));
  EXPECT_EQ(Hidden(selection, "UserName"), name) << selection;

  const std::string entered = BodyOf(own.Post("/Forum.X", EnterBody("0", "Zo%C3%AB")));
  ASSERT_EQ(Hidden(entered, "User_ID"), "1") << entered;
  const std::string page = BodyOf(own.Post(
      "/Forum.X", "Forum_ID=0&UserName=Zo%C3%AB&LastRead=" + Hidden(entered, "LastRead") +
                      "&Message=" + postedMessage + "&User_ID=1&IconURL=&Private=&Time=" +
                      NowTextAgo(0) + "&SexAge=F%2F30"));
  EXPECT_NE(page.find("<TD>" + message + "</TD>"), std::string::npos) << page;
  EXPECT_NE(page.find(name + " ["), std::string::npos) << page;
}

TEST(SharedTemplates, AForumWithoutItsOwnUsesHeadAndFoot) {
  const int port = FreePort();
  OwnSettingsServer own(SettingsWithPort(std::to_string(port)), port,
                        {{"head.htm", "<HEADER>shared</HEADER>"},
                         {"FOOT.htm", "<FOOTER>shared</FOOTER>"},
                         {"HEAD1.htm", "<H1>Chess</H1>"}});

  const std::string main = BodyOf(own.Post("/Forum.X", EnterBody("0", "Ann")));
  EXPECT_TRUE(main.starts_with("<HEADER>shared</HEADER><FORM METHOD=")) << main;
  EXPECT_TRUE(main.ends_with("</FORM>\r\n<FOOTER>shared</FOOTER>")) << main;

  const std::string chess = BodyOf(own.Post("/Forum.X", EnterBody("1", "Ann")));
  EXPECT_TRUE(chess.starts_with("<H1>Chess</H1><FORM METHOD=")) << chess;
  EXPECT_TRUE(chess.ends_with("</FORM>\r\n<FOOTER>shared</FOOTER>")) << chess;

  // The login pages keep their own files: none here.
  EXPECT_TRUE(BodyOf(own.Get("/Gabbleton/")).starts_with("<FORM METHOD=")) << own.Get("/Gabbleton/");
}

}  // namespace
}  // namespace gabbleton::e2e
