// Templates and statistics from outside: the files an operator keeps beside
// the server, a restart picking them up, and the statistics page.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/harness.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;

std::string Get(int port, const std::string& path) {
  return BodyOf(Exchange(port, "GET " + path + " HTTP/1.0\r\n\r\n"));
}

void Write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Templates, PagesCarryThemAndARestartPicksUpChanges) {
  ServerOptions options;
  options.files = {{"MAIN1.HTM", "  <HTML><BODY>Welcome\r\n"},
                   {"main2.htm", "</BODY></HTML>  "},
                   {"HEAD0.htm", "<H1>Main</H1>"},
                   {"FOOT0.HTM", std::string("<P>F\0oot", 8)}};
  ServerProcess server(options);
  const std::string login = Get(server.port(), "/Gabbleton/");
  EXPECT_EQ(login.rfind("<HTML><BODY>Welcome\r\n<FORM METHOD=", 0), 0u) << login;
  EXPECT_TRUE(login.ends_with("></FORM></BODY></HTML>")) << login;

  const std::string forum = BodyOf(Exchange(
      server.port(), PostRequest("/Forum.X", "Forum_ID=0&UserName=Ann&LastRead=0&Message=&User_ID=-1"
                                             "&IconURL=&Private=&Time=NEWUSER&SexAge=F%2F30")));
  EXPECT_EQ(forum.rfind("<H1>Main</H1><FORM METHOD=", 0), 0u) << forum;
  EXPECT_TRUE(forum.ends_with("</FORM>\r\n<P>F oot")) << forum;

  // A changed header is read at the restart; a deleted login header is kept.
  Write(server.dir() / "HEAD0.htm", "<H1>Changed</H1>");
  std::filesystem::remove(server.dir() / "MAIN1.HTM");
  const CtlRun restart = RunCtl(server, {"restart"});
  ASSERT_EQ(restart.status, 0) << restart.out;
  EXPECT_EQ(Get(server.port(), "/Gabbleton/").rfind("<HTML><BODY>Welcome\r\n<FORM", 0), 0u);
  const std::string after = BodyOf(Exchange(
      server.port(), PostRequest("/Forum.X", "Forum_ID=0&UserName=Ann&LastRead=0&Message=&User_ID=-1"
                                             "&IconURL=&Private=&Time=NEWUSER&SexAge=F%2F30")));
  EXPECT_EQ(after.rfind("<H1>Changed</H1><FORM", 0), 0u) << after;
  // The restart emptied the forum: the visitor is the first participant again.
  EXPECT_NE(after.find("NAME=\"User_ID\" VALUE=\"1\""), std::string::npos);
}

TEST(Templates, BadTemplateFilesDoNotStopTheServer) {
  ServerOptions options;
  options.files = {{"HEAD1.htm", std::string(3 << 20, '\xff')}};
  ServerProcess server(options);
  std::filesystem::create_directory(server.dir() / "HEAD2.htm");
  std::filesystem::create_directory(server.dir() / "MAIN2.HTM");
  // A reload reads the templates again, as a restart does.
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitForStderr("SIGHUP: Gabbleton.INI and the templates reloaded", milliseconds(5000)))
      << server.Stderr();
  EXPECT_NE(Get(server.port(), "/Gabbleton/").find("Choose a Forum"), std::string::npos);
}

TEST(Statistics, ThePageShowsXUntilTheSecondTickThenTheFigures) {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  options.extraArgs = {"--verbose"};
  ServerProcess server(options);
  const std::string first = Get(server.port(), "/Stats/");
  EXPECT_EQ(first.rfind("<HTML><HEAD><TITLE>Chat Server Statistics</TITLE></HEAD><BODY><HR><H1>Chat "
                        "Server Statistics</H1><HR>\r\n<TABLE BORDER=1><CAPTION ALIGN=CENTER>Gabbleton "
                        "Server v.1.0.1</CAPTION><TR><TD>Server Started</TD><TD>",
                        0),
            0u)
      << first;
  EXPECT_NE(first.find("<TR><TD>Total Server Hits</TD><TD>X</TD></TR>"), std::string::npos);
  EXPECT_NE(first.find("<TR><TD>Main Forum</TD><TD>0</TD><TD></TD></TR><TR><TD>Chess</TD><TD>0</TD>"
                       "<TD></TD></TR></TABLE></BODY></HTML>"),
            std::string::npos)
      << first;

  // The second tick, about 10 seconds after start, writes the figures.
  ASSERT_TRUE(server.WaitForStderr("gabbleton: statistics: connections", milliseconds(15000)));
  const std::string later = Get(server.port(), "/Stats/");
  EXPECT_TRUE(std::regex_search(later, std::regex("<TR><TD>Total Server Hits</TD><TD>\\d+</TD></TR>")))
      << later;
  EXPECT_TRUE(std::regex_search(
      later, std::regex("<TR><TD>Avg\\. Response Time</TD><TD>\\d+\\.\\d\\d seconds</TD></TR>")))
      << later;
  // Nobody has stayed yet: the average stay keeps its start text.
  EXPECT_NE(later.find("<TR><TD>Avg. Visitor Stay</TD><TD>X seconds</TD></TR>"), std::string::npos);
}

}  // namespace
}  // namespace gabbleton::e2e
