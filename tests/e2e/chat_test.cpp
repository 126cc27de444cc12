// The visitor's course from outside: login form, selection page, chat
// exchange, over raw HTTP to the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>
#include <thread>

#include "e2e/harness.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;

// A notice whose body starts with `opening` (a regular expression) and sends
// the browser back to the login form, framed like every page so browsers
// show it.
void ExpectFramedNotice(const std::string& answer, const std::string& opening, int port) {
  const std::string body = BodyOf(answer);
  EXPECT_TRUE(std::regex_match(
      body, std::regex(opening + "<BR>Please use the <A HREF=\"http://[0-9.]+:" +
                       std::to_string(port) +
                       "/Gabbleton/\">Forum Selection form to login again\\.</A></FONT>\r\n")))
      << answer;
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n<HR>"),
            std::string::npos)
      << answer;
}

class ChatTest : public ::testing::Test {
 protected:
  ChatTest() : server(Options()) {}
  static ServerOptions Options() {
    ServerOptions options;
    options.forums = "Forum#001=Chess\r\n";
    options.logSettings = "0";
    return options;
  }
  std::string Post(const std::string& path, const std::string& body,
                   const std::string& headers = "") {
    return Exchange(server.port(), PostRequest(path, body, headers));
  }
  // Enters the Main Forum as a newcomer; gives the forum page.
  std::string Enter(const std::string& name) {
    return BodyOf(Post("/Forum.X", ChatBody(name, "0", "", "-1", "NEWUSER")));
  }
  ServerProcess server;
};

TEST_F(ChatTest, LoginFormAndSelectionPage) {
  const std::string form = BodyOf(Exchange(server.port(), "GET /Gabbleton/ HTTP/1.0\r\n\r\n"));
  EXPECT_NE(form.find("<FORM METHOD=\"POST\" ACTION=\"http://127.0.0.1:" +
                      std::to_string(server.port()) + "/UserLogin.X\">"),
            std::string::npos)
      << form;

  const std::string selection = BodyOf(Post("/UserLogin.X", "UserName=Ann&Sex=F&Age=30"));
  EXPECT_EQ(Hidden(selection, "UserName"), "Ann");
  EXPECT_EQ(Hidden(selection, "SexAge"), "F/30");
  EXPECT_NE(selection.find(">Main Forum</TD><TD ALIGN=CENTER>0</TD>"), std::string::npos);
  EXPECT_NE(selection.find(">Chess</TD>"), std::string::npos);
  // The fields may stand in any order; the old clients' two extra characters change nothing.
  EXPECT_EQ(BodyOf(Post("/UserLogin.X", "Age=30&Sex=F&UserName=Ann")), selection);
  const std::string withTail = PostRequest("/UserLogin.X", "UserName=Ann&Sex=F&Age=30") + "\r\n";
  EXPECT_EQ(BodyOf(Exchange(server.port(), withTail)), selection);
}

TEST_F(ChatTest, ANewcomerEntersAndPosts) {
  const std::string page = Enter("Ann");
  EXPECT_EQ(Hidden(page, "User_ID"), "1");
  EXPECT_EQ(Hidden(page, "LastRead"), "2");
  EXPECT_NE(page.find("...has entered the Forum</TD></TR><TR><TD WIDTH=175>Administrator</TD><TD>Welcome !"),
            std::string::npos)
      << page;

  // Fields in another order give the same exchange.
  const std::string time = NowTextAgo(0);
  const std::string reordered = "SexAge=F%2F30&Time=" + time +
                                "&Private=&IconURL=&User_ID=1&Message=Hello+all&LastRead=2&UserName=Ann&Forum_ID=0";
  const std::string next = BodyOf(Post("/Forum.X", reordered));
  EXPECT_EQ(Hidden(next, "LastRead"), "3");
  EXPECT_NE(next.find("<TD>Hello all</TD></TR></TABLE>"), std::string::npos) << next;
  EXPECT_NE(next.find("<I>Ann [127.0.0.1]</I><BR>Sex/Age:F/30<BR>Idle: "), std::string::npos);
}

TEST_F(ChatTest, LastReadZeroStoresTheEnteringMessage) {
  Enter("Ann");
  // LastRead 0 always stores the entering message, whatever was typed.
  const std::string entering = BodyOf(Post("/Forum.X", ChatBody("Ann", "0", "typed", "1", NowTextAgo(0))));
  EXPECT_EQ(entering.find("typed"), std::string::npos);
  EXPECT_NE(entering.find("...has entered the Forum"), std::string::npos);
}

TEST_F(ChatTest, MissingFieldsGetNoAnswerAndAreClosedAtOnce) {
  const std::string full = ChatBody("Ann", "0", "", "-1", "NEWUSER");
  for (const std::string field : {"Forum_ID=0&", "&SexAge=F%2F30", "&Time=NEWUSER"}) {
    std::string body = full;
    body.erase(body.find(field), field.size());
    SCOPED_TRACE(body);
    Client client(server.port());
    client.Send(PostRequest("/Forum.X", body));
    // Whole, and nothing to answer: it holds no slot to the time limit.
    EXPECT_EQ(client.ReadAll(milliseconds(3000)), "");
    EXPECT_TRUE(client.ClosedByServer(milliseconds(100)));
  }
  // Malformed values close without answer.
  for (const std::string& body : {ChatBody("Ann", "0", "", "x", "NEWUSER"),
                                 ChatBody("Ann", "0", "", "-1", "NEWUSER", "101"),
                                 ChatBody("Ann", "1", "", "1", "garbage")}) {
    SCOPED_TRACE(body);
    Client client(server.port());
    client.Send(PostRequest("/Forum.X", body));
    EXPECT_EQ(client.ReadAll(milliseconds(3000)), "");
    EXPECT_TRUE(client.ClosedByServer(milliseconds(10)));
  }
}

TEST_F(ChatTest, AnOldPageGetsTheTimedOutPage) {
  Enter("Ann");
  const std::string answer = Post("/Forum.X", ChatBody("Ann", "2", "late", "1", NowTextAgo(121)));
  ExpectFramedNotice(answer,
                     "<HR><FONT SIZE=\\+2>You have timed out\\.\\.\\.\\(Idle for more than 120 "
                     "seconds\\.\\)",
                     server.port());
  // Exactly the limit still passes.
  EXPECT_EQ(Hidden(BodyOf(Post("/Forum.X", ChatBody("Ann", "2", "", "1", NowTextAgo(119)))), "User_ID"),
            "1");
}

TEST_F(ChatTest, AnEmptyNameGetsTheFramedUserNamePage) {
  for (const std::string& request :
       {PostRequest("/UserLogin.X", "UserName=+&Sex=M&Age=30"),
        PostRequest("/Forum.X", ChatBody("", "0", "", "-1", "NEWUSER"))}) {
    SCOPED_TRACE(request);
    ExpectFramedNotice(Exchange(server.port(), request),
                       "<HR><FONT SIZE=\\+2>You MUST have User Name\\.\\.\\.\\.", server.port());
  }
}

TEST_F(ChatTest, VisitorTextNeverBecomesMarkup) {
  const std::string page = Enter("%3Cb%3E%22x");
  EXPECT_EQ(page.find("<b>\"x"), std::string::npos) << page;
  EXPECT_EQ(Hidden(page, "UserName"), "&lt;b&gt;&quot;x");
  EXPECT_NE(page.find("<FONT SIZE=+2>&lt;b&gt;&quot;x</FONT>"), std::string::npos);
  const std::string selection = BodyOf(Post("/UserLogin.X", "UserName=%22%3E%3Cscript%3E&Sex=M&Age=1"));
  EXPECT_EQ(selection.find("<script>"), std::string::npos);
  EXPECT_EQ(Hidden(selection, "UserName"), "&quot;&gt;&lt;script&gt;");
}

TEST_F(ChatTest, TheFullLogRecordsAKnownParticipant) {
  Enter("Ann");
  Post("/Forum.X", ChatBody("Ann", "2", "hi", "1", NowTextAgo(0)));
  std::ifstream in(server.dir() / "GabbletonFull.LOG", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(std::regex_match(
      log, std::regex("\"[A-Z][a-z]{2} \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d\","
                      "\"127\\.0\\.0\\.1\",\"127\\.0\\.0\\.1\",\" 0\",\"Ann\"\r\n")))
      << log;
}

// Names that hold other fields' names, as a form body carries them.
struct NameCase {
  std::string name;
  std::string encoded;
};

TEST_F(ChatTest, NamesHoldingFieldNamesLoginAndChatLikeAnyOther) {
  const std::vector<NameCase> names = {
      {"Message Board", "Message+Board"}, {"Sexton", "Sexton"},
      {"Agent K", "Agent+K"},             {"Time", "Time"},
      {"User_ID fan", "User_ID+fan"},     {"SexAge=LastRead", "SexAge%3DLastRead"},
      {"Forum_ID IconURL Private", "Forum_ID+IconURL+Private"}};
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.name);
    const std::string selection = BodyOf(Post("/UserLogin.X", "UserName=" + c.encoded + "&Sex=M&Age=30"));
    EXPECT_EQ(Hidden(selection, "UserName"), c.name);
    EXPECT_EQ(Hidden(selection, "SexAge"), "M/30");

    const std::string entered = Enter(c.encoded);
    const std::string userId = Hidden(entered, "User_ID");
    ASSERT_TRUE(std::regex_match(userId, std::regex("[1-9][0-9]*"))) << entered;
    EXPECT_NE(entered.find("<I>" + c.name + " [127.0.0.1]</I><BR>Sex/Age:F/30<BR>"), std::string::npos)
        << entered;

    const std::string page = BodyOf(Post(
        "/Forum.X", ChatBody(c.encoded, Hidden(entered, "LastRead"), "Hello+there", userId, NowTextAgo(0))));
    EXPECT_NE(page.find("<STRONG>" + c.name + " (F/30)</STRONG>"), std::string::npos) << page;
    EXPECT_NE(page.find("<TD>Hello there</TD>"), std::string::npos) << page;
    EXPECT_EQ(Hidden(page, "User_ID"), userId);
  }
}

// The resident memory of a process, in kB, from /proc.
long ResidentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(ChatBounds, HugeNamesLeaveEveryPageSmall) {
  ServerOptions options;
  options.maxMessages = "25";
  // The whole table from one address, which its share would not allow.
  options.settings = "ParticipantsPerAddress=0\r\n";
  ServerProcess server(options);
  // One visitor fills the Main Forum's participants table with names as long
  // as a body allows, then an ordinary newcomer enters.
  std::size_t largest = 0;
  const std::string frame = ChatBody("", "0", "", "-1", "NEWUSER");
  for (int i = 0; i < 99; ++i) {
    const std::string name = std::to_string(100 + i) + std::string(99'990 - frame.size(), 'N');
    const std::string answer =
        Exchange(server.port(), PostRequest("/Forum.X", ChatBody(name, "0", "", "-1", "NEWUSER")));
    ASSERT_NE(Hidden(BodyOf(answer), "User_ID"), "<missing>") << i;
    largest = std::max(largest, answer.size());
  }
  const std::string newcomer =
      Exchange(server.port(), PostRequest("/Forum.X", ChatBody("Ann", "0", "", "-1", "NEWUSER")));
  EXPECT_EQ(Hidden(BodyOf(newcomer), "User_ID"), "100");
  EXPECT_NE(newcomer.find("<I>" + std::to_string(198) + std::string(97, 'N') + " [127.0.0.1]</I>"),
            std::string::npos);
  EXPECT_LT(largest, 64u * 1024);
  EXPECT_LT(newcomer.size(), 64u * 1024);
  const long resident = ResidentKilobytes(server.pid());
  EXPECT_GT(resident, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own memory would dwarf the server's.
  EXPECT_LT(resident, 40 * 1024);
#endif
}

// The whole text of a file in the server's directory.
std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ChatLogs, VisitorTextNeverForgesOrSplitsARecord) {
  ServerOptions options;
  options.logSettings = "0";
  options.idleLimit = "2";
  ServerProcess server(options);
  // A raw CR LF in the posted name, then a whole forged record; a User-Agent
  // line with a bare CR and a bare LF.
  const std::string name = "Ann\r\n\"Mon 01 Jan 2024 00:00:00\",\"forged\",\"1.2.3.4\",\" 0\",\"Eve";
  const std::string agent = "User-Agent: Evil\rSplit\nHalf\r\n";
  const std::string entered = BodyOf(Exchange(
      server.port(), PostRequest("/Forum.X", ChatBody(name, "0", "", "-1", "NEWUSER"), agent)));
  ASSERT_EQ(Hidden(entered, "User_ID"), "1") << entered;
  Exchange(server.port(),
           PostRequest("/Forum.X", ChatBody(name, "2", "hi", "1", NowTextAgo(0)), agent));

  const std::string stamp = "\"[A-Z][a-z]{2} \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d\"";
  // The line break becomes blanks; each quote is doubled, so the forged
  // fields stay inside the name's own.
  const std::string shownName =
      "Ann  \"\"Mon 01 Jan 2024 00:00:00\"\",\"\"forged\"\",\"\"1\\.2\\.3\\.4\"\",\"\" 0\"\",\"\"Eve";
  const std::string full = FileText(server.dir() / "GabbletonFull.LOG");
  EXPECT_TRUE(std::regex_match(
      full, std::regex(stamp + ",\"127\\.0\\.0\\.1\",\"127\\.0\\.0\\.1\",\" 0\",\"" + shownName + "\"\r\n")))
      << full;

  // The tick expires the participant once idle for more than 2 seconds.
  std::string users;
  for (int i = 0; i < 80 && users.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(250));
    users = FileText(server.dir() / "GabbletonUsers.LOG");
  }
  EXPECT_TRUE(std::regex_match(
      users, std::regex(stamp + ",\"LOGOFF\",\" 0\",\"" + shownName +
                        " \\[127\\.0\\.0\\.1\\]\",\"\\d*\",\"F/30\",\"Evil Split Half\"\r\n")))
      << users;
}

TEST(ChatTimeout, TheTickExpiresAnIdleParticipant) {
  ServerOptions options;
  options.idleLimit = "0";
  options.logSettings = "1";
  ServerProcess server(options);
  const std::string page = BodyOf(
      Exchange(server.port(), PostRequest("/Forum.X", ChatBody("Ann", "0", "", "-1", "NEWUSER"))));
  ASSERT_EQ(Hidden(page, "User_ID"), "1");
  // Within two ticks the participant has been idle for more than 0 seconds.
  std::string log;
  for (int i = 0; i < 60 && log.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(250));
    std::ifstream in(server.dir() / "GabbletonUsers.LOG", std::ios::binary);
    log.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  EXPECT_TRUE(std::regex_search(log, std::regex("\",\"LOGOFF\",\" 0\",\"Ann \\[127\\.0\\.0\\.1\\]\",\"\\d*\",\"F/30\",\"\"\r\n")))
      << log;
}

}  // namespace
}  // namespace gabbleton::e2e
