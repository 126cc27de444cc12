// The login form, the forum selection page, the forum page, the bare notices
// and the escaping of visitor text, compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pages/escape.h"
#include "pages/forum_page.h"
#include "pages/login_pages.h"
#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

TEST(EscapeHtmlTest, EscapesMarkupButKeepsNumericReferences) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Plain name 42 [x] 'q' % + = ;", "Plain name 42 [x] 'q' % + = ;"},
      {"<script>", "&lt;script&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},
      {"&lt;", "&amp;lt;"},
      {"caf&#233;", "caf&#233;"},
      {"&#x1F600;&#X1f600;", "&#x1F600;&#X1f600;"},
      {"&#;", "&amp;#;"},
      {"&#12", "&amp;#12"},
      {"&#x;", "&amp;#x;"},
      {"&#xG1;", "&amp;#xG1;"},
      {"&#12a;", "&amp;#12a;"},
      {"&", "&amp;"},
      {"&#", "&amp;#"},
      {"&#&#65;", "&amp;#&#65;"},
      {"\xE9\x80\xFF", "\xE9\x80\xFF"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeHtml(c.text), c.escaped) << "text: " << c.text;
  }
}

class PagesTest : public ServerFixture {
 protected:
  // The answer framed with the server's header prefix.
  std::string Framed(const std::string& body) {
    return server.state.HttpHeaderPrefix + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  // Posts a login body on a fresh connection and gives what was sent there.
  std::string Login(const std::string& body) {
    const int slot = Connect();
    const std::string request = "POST /UserLogin.X HTTP/1.0\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ProcessUserLogin(server, request, server.state.HttpHeaderPrefix,
                     static_cast<std::int16_t>(slot));
    return Sent(slot);
  }
};

const std::string kLoginForm =
    R"html(<FORM METHOD="POST" ACTION="http://chat.example:8001/UserLogin.X">)html"
    R"html(<CENTER><TABLE BORDER=0 CELLSPACING=0 CELLPADDING=0><TR ALIGN=RIGHT>)html"
    R"html(<TD ALIGN=RIGHT WIDTH=250>Name (Required):</TD>)html"
    R"html(<TD ALIGN=LEFT><INPUT MAXLENGTH=25 NAME="UserName" SIZE="25" VALUE=""></TD></TR>)html"
    R"html(<TR><TD ALIGN=RIGHT WIDTH=250>Gender (Optional):</TD>)html"
    R"html(<TD ALIGN=LEFT ><INPUT TYPE="RADIO" NAME="Sex" VALUE="M">Male)html"
    R"html(<INPUT TYPE="RADIO" NAME="Sex" VALUE="F">Female)html"
    R"html(<INPUT TYPE="RADIO" NAME="Sex" VALUE="??" CHECKED>Not Telling</TD></TR>)html"
    R"html(<TR><TD ALIGN=RIGHT WIDTH=250>Age (Optional):</TD>)html"
    R"html(<TD ALIGN=LEFT ><INPUT MAXLENGTH=2 NAME="Age" SIZE="2" VALUE=""></TD></TR>)html"
    R"html(</TABLE>)html"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"LastRead\" VALUE=\"0\">\r\n"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"Message\" VALUE=\"\">\r\n"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"User_ID\" VALUE=\"-1\">\r\n"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"IconURL\" VALUE=\"\">\r\n"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"Private\" VALUE=\"\">\r\n"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"Time\" VALUE=\"NEWUSER\">\r\n"
    R"html(<INPUT TYPE="SUBMIT" VALUE="Choose a Forum"></FORM>)html";

TEST_F(PagesTest, LoginFormWithoutTemplates) {
  EXPECT_EQ(LoginFormPage(server), kLoginForm);
  EXPECT_EQ(panel.beeps, 0);
}

TEST_F(PagesTest, LoginFormBetweenTemplatesBeepsWhenTicked) {
  server.state.LoginHeader = "<HTML><BODY>\r\n";
  server.state.LoginFooter = "</BODY></HTML>\r\n";
  server.settings.Beeper = true;
  EXPECT_EQ(LoginFormPage(server), "<HTML><BODY>\r\n" + kLoginForm + "</BODY></HTML>\r\n");
  EXPECT_EQ(panel.beeps, 1);
  LoginFormPage(server);
  EXPECT_EQ(panel.beeps, 2);
}

TEST_F(PagesTest, FormActionsWriteThePortReadAsANumber) {
  struct Case {
    std::string setting;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"8001", "8001"},
      {" 08001 ", "8001"},
      {"80abc", "80"},
      {" abc ", "abc"},  // not a number: the typed text, trimmed
      {"8001.5", "8001.5"},
  };
  for (const Case& c : cases) {
    server.settings.PortNumber = c.setting;
    const std::string login = LoginFormPage(server);
    EXPECT_NE(login.find("http://chat.example:" + c.written + "/UserLogin.X\">"),
              std::string::npos)
        << "setting: " << c.setting;
    const std::string selection = Login("UserName=Al&Sex=M&Age=30");
    EXPECT_NE(selection.find("http://chat.example:" + c.written + "/Forum.X\">"),
              std::string::npos)
        << "setting: " << c.setting;
  }
}

const std::string kSelectionHead =
    R"html(<CENTER><TABLE Width=75% BORDER=1><TR><TD ALIGN=CENTER>Forum Name</TD>)html"
    R"html(<TD ALIGN=CENTER>Current Users</TD><TD></TD></TR>)html";

const std::string kStartFields =
    R"html(<INPUT TYPE="HIDDEN" NAME="LastRead" VALUE="0">)html"
    R"html(<INPUT TYPE="HIDDEN" NAME="Message" VALUE="">)html"
    R"html(<INPUT TYPE="HIDDEN" NAME="User_ID" VALUE="-1">)html"
    R"html(<INPUT TYPE="HIDDEN" NAME="IconURL" VALUE="">)html"
    R"html(<INPUT TYPE="HIDDEN" NAME="Private" VALUE="">)html"
    R"html(<INPUT TYPE="HIDDEN" NAME="Time" VALUE="NEWUSER">)html";

TEST_F(PagesTest, SelectionPageListsEveryForumWithItsUsers) {
  server.settings.ForumsList = {"Main Forum", "  Side Room  "};
  server.state.ForumParticipants[1].Count = 3;
  server.state.LoginHeader = "<H1>Head</H1>\r\n";
  server.state.LoginFooter = "<P>Foot\r\n";
  const std::string body =
      "<H1>Head</H1>\r\n" + kSelectionHead +
      R"html(<TR><TD ALIGN=CENTER><FORM METHOD="POST" ACTION="http://chat.example:8001/Forum.X">)html"
      R"html(<INPUT TYPE="HIDDEN" NAME="Forum_ID" VALUE="0">)html"
      R"html(<INPUT TYPE="HIDDEN" NAME="UserName" VALUE="Al">)html"
      R"html(<INPUT TYPE="HIDDEN" NAME="SexAge" VALUE="M/30">)html"
      R"html(Main Forum</TD><TD ALIGN=CENTER>0</TD>)html"
      R"html(<TD><INPUT TYPE="SUBMIT" VALUE="Enter This Forum">)html" +
      kStartFields + "</FORM></TD></TR>" +
      R"html(<TR><TD ALIGN=CENTER><FORM METHOD="POST" ACTION="http://chat.example:8001/Forum.X">)html"
      R"html(<INPUT TYPE="HIDDEN" NAME="Forum_ID" VALUE="1">)html"
      R"html(<INPUT TYPE="HIDDEN" NAME="UserName" VALUE="Al">)html"
      R"html(<INPUT TYPE="HIDDEN" NAME="SexAge" VALUE="M/30">)html"
      R"html(Side Room</TD><TD ALIGN=CENTER>3</TD>)html"
      R"html(<TD><INPUT TYPE="SUBMIT" VALUE="Enter This Forum">)html" +
      kStartFields + "</FORM></TD></TR>" + "</TABLE><P>Foot\r\n";
  EXPECT_EQ(Login("UserName=Al&Sex=M&Age=30"), Framed(body));
}

TEST_F(PagesTest, SelectionPageWithNoForumsClosesTheTableTwice) {
  server.settings.ForumsList.clear();
  const std::string body =
      kSelectionHead + "Error, no forums...</TD></TR></TABLE>" + "</TABLE>";
  EXPECT_EQ(Login("UserName=Al&Sex=M&Age=30"), Framed(body));
}

TEST_F(PagesTest, SelectionPageForAListLongerThanTheStores) {
  server.settings.ForumsList.assign(103, "Room");
  server.state.ForumParticipants[100].Count = 7;
  const std::string page = Login("UserName=Al&Sex=M&Age=30");
  EXPECT_NE(page.find(R"(VALUE="100">)"), std::string::npos);
  EXPECT_NE(page.find(R"(VALUE="102">)"), std::string::npos);
  EXPECT_NE(page.find("Room</TD><TD ALIGN=CENTER>7</TD>"), std::string::npos);
  // Ids past the stores have no registry: they show no users.
  const std::size_t lastRow = page.find(R"(NAME="Forum_ID" VALUE="102">)");
  ASSERT_NE(lastRow, std::string::npos);
  EXPECT_NE(page.find("Room</TD><TD ALIGN=CENTER>0</TD>", lastRow), std::string::npos);
}

TEST_F(PagesTest, SelectionPageKeepsTheNameAndShowsUnknownAgesAsQuestionMarks) {
  struct Case {
    std::string body;
    std::string sexAge;
  };
  const std::vector<Case> cases = {
      {"UserName=+A+&Sex=M&Age=", "M/??"},
      {"UserName=+A+&Sex=M&Age=abc", "M/??"},
      {"UserName=+A+&Sex=F&Age=0", "F/??"},
      {"Age=-3&Sex=F&UserName=+A+", "F/-3"},  // field order does not matter
      {"UserName=+A+&Sex=%3F%3F&Age=7x", "?\?/7x"},
  };
  for (const Case& c : cases) {
    const std::string page = Login(c.body);
    EXPECT_NE(page.find(R"(NAME="UserName" VALUE=" A ">)"), std::string::npos) << c.body;
    EXPECT_NE(page.find(R"(NAME="SexAge" VALUE=")" + c.sexAge + R"(">)"), std::string::npos)
        << c.body;
  }
}

TEST_F(PagesTest, SelectionPageEscapesTheVisitorsText) {
  const std::string page = Login("UserName=%3Cb%3E%22Al%22+%26%23233%3B&Sex=%22%3E&Age=30");
  EXPECT_NE(page.find(R"(NAME="UserName" VALUE="&lt;b&gt;&quot;Al&quot; &#233;">)"),
            std::string::npos);
  EXPECT_NE(page.find(R"(NAME="SexAge" VALUE="&quot;&gt;/30">)"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST_F(PagesTest, NameOfSpacesOnlyGetsTheFramedUserNamePage) {
  server.settings.PortNumber = " 08001 ";
  const std::string page = Login("UserName=+++&Sex=M&Age=30");
  const std::string body =
      "<HR><FONT SIZE=+2>You MUST have User Name....<BR>Please use the "
      "<A HREF=\"http://192.168.1.5:08001/Gabbleton/\">"
      "Forum Selection form to login again.</A></FONT>\r\n";
  EXPECT_EQ(page, server.state.HttpHeaderPrefix + "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(UserNamePage(server), body);
}

TEST_F(PagesTest, MissingLoginFieldSendsNothing) {
  for (const std::string body : {"UserName=Al&Sex=M", "Sex=M&Age=30", "UserName=Al&Age=30"}) {
    const int slot = Connect();
    const std::string request = "POST /UserLogin.X HTTP/1.0\r\n\r\n" + body;
    ProcessUserLogin(server, request, server.state.HttpHeaderPrefix,
                     static_cast<std::int16_t>(slot));
    EXPECT_EQ(sockets.sent.count(slot), 0u) << body;
  }
}

TEST_F(PagesTest, ALoginFieldWithoutItsEqualsSignIsMissing) {
  // "Age" at the end of the body, with no "=", is no field: nothing is sent.
  const int slot = Connect();
  const std::string request = "POST /UserLogin.X HTTP/1.0\r\n\r\nUserName=Al&Sex=M&Age";
  EXPECT_NO_THROW(ProcessUserLogin(server, request, server.state.HttpHeaderPrefix,
                                   static_cast<std::int16_t>(slot)));
  EXPECT_EQ(sockets.sent.count(slot), 0u);
}

TEST_F(PagesTest, LoginFieldsAreCutAtTheirBounds) {
  const std::string name(150, 'n');
  const std::string page = Login("UserName=" + name + "&Sex=" + std::string(30, 's') +
                                 "&Age=" + std::string(25, '7'));
  EXPECT_NE(page.find(R"(NAME="UserName" VALUE=")" + name.substr(0, 100) + R"(">)"),
            std::string::npos);
  EXPECT_NE(page.find(R"(NAME="SexAge" VALUE=")" + std::string(20, 's') + "/" +
                      std::string(20, '7') + R"(">)"),
            std::string::npos);
}

class ForumPageTest : public PagesTest {
 protected:
  ForumPageTest() {
    Participant& al = server.state.ForumParticipants[0].Slots[1];
    al.NameText = "Al [10.0.0.3]";
    al.SexAge = "M/30";
  }
};

const std::string kRows = "<TR><TD>row</TD></TR></TABLE><TABLE><TR></TR></TABLE>";

TEST_F(ForumPageTest, PageBetweenTheForumsTemplates) {
  server.state.ForumHeader[0] = "<HTML>head0\r\n";
  server.state.ForumFooter[0] = "foot0</HTML>\r\n";
  const std::string page =
      "<HTML>head0\r\n"
      "<FORM METHOD=\"POST\" ACTION=\"HTTP://chat.example:8001/Forum.X\">\r\n"
      "<INPUT TYPE=\"HIDDEN\" NAME=\"Forum_ID\" VALUE=\"0\">\r\n"
      "<INPUT TYPE=\"HIDDEN\" NAME=\"User_ID\" VALUE=\"1\">\r\n"
      "<INPUT TYPE=\"HIDDEN\" NAME=\"Private\" VALUE=\"\">\r\n"
      "<INPUT TYPE=\"HIDDEN\" NAME=\"Time\" VALUE=\"2024-09-03 09:05:07 +0000\">\r\n"
      "<INPUT TYPE=\"HIDDEN\" NAME=\"LastRead\" VALUE=\"7\">\r\n"
      "<INPUT TYPE=\"HIDDEN\" NAME=\"UserName\" SIZE=20 VALUE=\"Al\">\r\n"
      "<INPUT TYPE=\"HIDDEN\" NAME=\"IconURL\" VALUE=\"\">\r\n"
      "<INPUT TYPE=\"HIDDEN\" NAME=\"SexAge\" VALUE=\"M/30\">\r\n"
      "<HR><CENTER><I>Press the Chat/Listen Button to refresh messages or post a new "
      "message</I></CENTER><TABLE Border=1 CELLPADING=0><TR><TD WIDTH=175><FONT SIZE=+2>Al"
      "</FONT></TD><TD>Message:<INPUT NAME=\"Message\" SIZE=\"30\" VALUE=\"\">"
      "<INPUT TYPE=\"SUBMIT\" SIZE=\"20\" VALUE=\"Chat\">"
      "<INPUT TYPE=\"SUBMIT\" SIZE=\"20\" VALUE=\"Listen\"></TD></TR>"
      "<TR><TD COLSPAN=2 HEIGHT=15></TD></TR>" +
      kRows + "<P><HR><P></FORM>\r\nfoot0</HTML>\r\n";
  EXPECT_EQ(BuildForumPage(server, 0, 7, "Al", 1, kRows), Framed(page));
}

TEST_F(ForumPageTest, MissingTemplatesAndUserIdZero) {
  server.settings.PortNumber = " 08001 ";
  clock.now += 3600;
  const std::string page = BuildForumPage(server, 5, 0, "Al", 0, "");
  const std::string prefix = server.state.HttpHeaderPrefix + "Content-Length:";
  ASSERT_EQ(page.substr(0, prefix.size()), prefix);
  const std::string body = page.substr(page.find("\r\n\r\n", prefix.size()) + 4);
  EXPECT_TRUE(body.starts_with(
      "<FORM METHOD=\"POST\" ACTION=\"HTTP://chat.example:08001/Forum.X\">\r\n"));
  EXPECT_TRUE(body.ends_with("<TR><TD COLSPAN=2 HEIGHT=15></TD></TR><P><HR><P></FORM>\r\n"));
  EXPECT_NE(body.find("NAME=\"Forum_ID\" VALUE=\"5\">"), std::string::npos);
  EXPECT_NE(body.find("NAME=\"User_ID\" VALUE=\"\">"), std::string::npos);
  EXPECT_NE(body.find("NAME=\"Time\" VALUE=\"2024-09-03 10:05:07 +0000\">"), std::string::npos);
  EXPECT_NE(body.find("NAME=\"LastRead\" VALUE=\"0\">"), std::string::npos);
  EXPECT_NE(body.find("NAME=\"SexAge\" VALUE=\"\">"), std::string::npos);
}

TEST_F(ForumPageTest, IdsOutsideTheStoresBuildNoPage) {
  struct Case {
    std::int16_t forum;
    std::int16_t user;
  };
  for (const Case c : {Case{0, -1}, Case{0, 101}, Case{101, 1}, Case{-1, 1}}) {
    EXPECT_THROW(BuildForumPage(server, c.forum, 1, "Al", c.user, kRows), Failure)
        << c.forum << "/" << c.user;
  }
  EXPECT_NO_THROW(BuildForumPage(server, 100, 1, "Al", 100, kRows));
}

TEST_F(ForumPageTest, VisitorTextIsEscapedOperatorTextIsNot) {
  server.state.ForumParticipants[0].Slots[1].SexAge = "F/\"2\"<";
  server.state.ForumHeader[0] = "<B>Op & Co</B>";
  server.settings.LocalServerName = "chat&co";
  const std::string page = BuildForumPage(server, 0, 1, "<i>\"Al\"&#233;", 1, kRows);
  EXPECT_NE(page.find("NAME=\"UserName\" SIZE=20 VALUE=\"&lt;i&gt;&quot;Al&quot;&#233;\">"),
            std::string::npos);
  EXPECT_NE(page.find("<FONT SIZE=+2>&lt;i&gt;&quot;Al&quot;&#233;</FONT>"), std::string::npos);
  EXPECT_NE(page.find("NAME=\"SexAge\" VALUE=\"F/&quot;2&quot;&lt;\">"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_NE(page.find("<B>Op & Co</B><FORM"), std::string::npos);
  EXPECT_NE(page.find("HTTP://chat&co:8001/Forum.X"), std::string::npos);
}

TEST_F(PagesTest, TimedOutPageShowsTheIdleLimit) {
  struct Case {
    std::int16_t idleLimit;
    std::string shown;
  };
  server.settings.PortNumber = " 08001 ";
  for (const Case& c : {Case{120, "120"}, Case{0, ""}, Case{1234, "1234"}}) {
    server.settings.IdleLimit = c.idleLimit;
    EXPECT_EQ(TimedOutPage(server),
              "<HR><FONT SIZE=+2>You have timed out...(Idle for more than " + c.shown +
                  " seconds.)<BR>Please use the <A HREF=\"http://192.168.1.5:08001/Gabbleton/\">"
                  "Forum Selection form to login again.</A></FONT>\r\n");
  }
}

}  // namespace
}  // namespace gabbleton::testing
