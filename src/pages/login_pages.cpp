#include "pages/login_pages.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "common/text_forms.h"
#include "common/trim.h"
#include "conversation/conversation_login.h"  // upward: conversation mode has its own login pages
#include "conversation/conversation_settings.h"  // upward: the login pages differ in conversation mode
#include "conversation/notices.h"  // upward: a refusal is a notice page in conversation mode
#include "forum/form_fields.h"  // upward: the login form is read as the forum reads its fields
#include "pages/escape.h"
#include "pages/link_base.h"
#include "server/answers.h"

namespace gabbleton {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Whether LeadingNumber finds a number at the start of the text, rather than
// giving 0 for want of one.
bool StartsWithNumber(std::string_view text) {
  std::string packed;
  for (char c : text) {
    if (!IsBlank(c)) packed.push_back(c);
  }
  if (packed.starts_with("&H") || packed.starts_with("&h")) {
    return packed.size() > 2 && std::isxdigit(static_cast<unsigned char>(packed[2])) != 0;
  }
  std::size_t pos = 0;
  if (pos < packed.size() && (packed[pos] == '+' || packed[pos] == '-')) ++pos;
  if (pos < packed.size() && packed[pos] == '.') ++pos;
  return pos < packed.size() && std::isdigit(static_cast<unsigned char>(packed[pos])) != 0;
}

// The port as the form actions write it: the setting read as a number, so
// "08001" gives "8001". A setting that is no whole number (the operator may
// be typing it) is written as its own text trimmed of spaces.
std::string PortNumberText(const ServerSettings& settings) {
  const std::string_view setting = settings.PortNumber;
  if (StartsWithNumber(setting)) {
    const double value = LeadingNumber(setting);
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
      return std::string(TrimSpaces(NumberText(static_cast<std::int64_t>(value))));
    }
  }
  return std::string(TrimSpaces(setting));
}

// One hidden form field: <INPUT TYPE="HIDDEN" NAME="name" VALUE="value">.
void AppendHidden(std::string& page, std::string_view name, std::string_view value) {
  page.append("<INPUT TYPE=").append(Quote).append("HIDDEN").append(Quote);
  page.append(" NAME=").append(Quote).append(name).append(Quote);
  page.append(" VALUE=").append(Quote).append(value).append(Quote).append(">");
}

// The start values of the chat fields that the login form and every forum
// form of the selection page carry; the login form ends each with CrLf.
void AppendChatStartFields(std::string& page, std::string_view lineEnd) {
  constexpr std::array<std::array<std::string_view, 2>, 6> fields{{
      {"LastRead", "0"},
      {"Message", ""},
      {"User_ID", "-1"},
      {"IconURL", ""},
      {"Private", ""},
      {"Time", "NEWUSER"},
  }};
  for (const auto& [name, value] : fields) {
    AppendHidden(page, name, value);
    page.append(lineEnd);
  }
}

// One radio button of the gender choice.
void AppendSexButton(std::string& page, std::string_view value) {
  page.append("<INPUT TYPE=").append(Quote).append("RADIO").append(Quote);
  page.append(" NAME=").append(Quote).append("Sex").append(Quote);
  page.append(" VALUE=").append(Quote).append(value).append(Quote);
}

// The three visible rows of the login form: name, gender, age.
void AppendLoginControls(std::string& page) {
  page.append("<CENTER><TABLE BORDER=0 CELLSPACING=0 CELLPADDING=0><TR ALIGN=RIGHT>");
  page.append("<TD ALIGN=RIGHT WIDTH=250>Name (Required):</TD>");
  page.append("<TD ALIGN=LEFT><INPUT MAXLENGTH=25 NAME=").append(Quote).append("UserName");
  page.append(Quote).append(" SIZE=").append(Quote).append("25").append(Quote);
  page.append(" VALUE=").append(Quote).append(Quote).append("></TD></TR>");
  page.append("<TR><TD ALIGN=RIGHT WIDTH=250>Gender (Optional):</TD>");
  page.append("<TD ALIGN=LEFT >");
  AppendSexButton(page, "M");
  page.append(">Male");
  AppendSexButton(page, "F");
  page.append(">Female");
  AppendSexButton(page, "??");
  page.append(" CHECKED>Not Telling</TD></TR>");
  page.append("<TR><TD ALIGN=RIGHT WIDTH=250>Age (Optional):</TD>");
  page.append("<TD ALIGN=LEFT ><INPUT MAXLENGTH=2 NAME=").append(Quote).append("Age");
  page.append(Quote).append(" SIZE=").append(Quote).append("2").append(Quote);
  page.append(" VALUE=").append(Quote).append(Quote).append("></TD></TR>");
  page.append("</TABLE>");
}

// Forum i's current number of users. Ids beyond the stores (a list longer
// than the stores cover) have no registry and show 0.
double CurrentUsers(const ServerState& state, std::size_t forum) {
  if (forum >= state.ForumParticipants.size()) return 0;
  return LeadingNumber(PlainText(state.ForumParticipants[forum].Count));
}

// One row of the selection page: a small form that enters forum i.
void AppendForumRow(Server& server, std::string& page, std::size_t forum,
                    std::string_view userName, std::string_view sexAge) {
  page.append("<TR><TD ALIGN=CENTER><FORM METHOD=").append(Quote).append("POST").append(Quote);
  page.append(" ACTION=").append(Quote).append(LoginLinkBase(server.settings));
  page.append("/Forum.X").append(Quote);
  page.append(">");
  AppendHidden(page, "Forum_ID", PatternText(static_cast<double>(forum), "###0"));
  AppendHidden(page, "UserName", EscapeHtml(userName));
  AppendHidden(page, "SexAge", EscapeHtml(sexAge));
  page.append(TrimSpaces(server.settings.ForumsList[forum]));
  page.append("</TD><TD ALIGN=CENTER>");
  page.append(PatternText(CurrentUsers(server.state, forum), "##0"));
  page.append("</TD><TD><INPUT TYPE=").append(Quote).append("SUBMIT").append(Quote);
  page.append(" VALUE=").append(Quote).append("Enter This Forum").append(Quote).append(">");
  AppendChatStartFields(page, "");
  page.append("</FORM></TD></TR>");
}

// The forum selection page body, between the login header and footer.
std::string SelectionPage(Server& server, std::string_view userName, std::string_view sexAge) {
  std::string page = server.state.LoginHeader;
  page.append("<CENTER><TABLE Width=75% BORDER=1><TR><TD ALIGN=CENTER>Forum Name</TD>");
  page.append("<TD ALIGN=CENTER>Current Users</TD><TD></TD></TR>");
  const std::size_t forums = server.settings.ForumsList.size();
  if (forums == 0) page.append("Error, no forums...</TD></TR></TABLE>");
  for (std::size_t forum = 0; forum < forums; ++forum) {
    AppendForumRow(server, page, forum, userName, sexAge);
  }
  page.append("</TABLE>");
  page.append(server.state.LoginFooter);
  return page;
}

}  // namespace

std::string LoginLinkBase(const ServerSettings& settings) {
  return LinkBase(settings, "http://", settings.LocalServerName, PortNumberText(settings));
}

std::string LoginFormPage(Server& server) {
  if (server.settings.Beeper) server.panel.Beep();
  if (ConversationOn(server.settings)) {
    return ConversationLoginPage(server, LoginLinkBase(server.settings));
  }
  std::string page = server.state.LoginHeader;
  page.append("<FORM METHOD=").append(Quote).append("POST").append(Quote);
  page.append(" ACTION=").append(Quote).append(LoginLinkBase(server.settings));
  page.append("/UserLogin.X").append(Quote);
  page.append(">");
  AppendLoginControls(page);
  AppendChatStartFields(page, CrLf);
  page.append("<INPUT TYPE=").append(Quote).append("SUBMIT").append(Quote);
  page.append(" VALUE=").append(Quote).append("Choose a Forum").append(Quote).append("></FORM>");
  page.append(server.state.LoginFooter);
  return page;
}

void ProcessUserLogin(Server& server, std::string_view request, std::string_view prefix,
                      std::int16_t Index) {
  constexpr std::array<std::string_view, 3> names{"UserName", "Sex", "Age"};
  std::optional<std::vector<std::string>> fields =
      ReadFormFields(request, names, FieldPositions::Narrow16);
  // A body without one of the three fields gets no answer at all.
  if (!fields) return;
  std::string& userName = (*fields)[0];
  std::string& sex = (*fields)[1];
  std::string& age = (*fields)[2];
  // Visitor text is cut at its bounds before the page carries it on.
  BoundVisitorText(userName, UserNameBound);
  BoundVisitorText(sex, SexAgeBound);
  BoundVisitorText(age, SexAgeBound);

  const bool conversation = ConversationOn(server.settings);
  if (TrimSpaces(userName).empty()) {
    const std::string notice = UserNamePage(server);
    SendResponse(server,
                 FramedResponse(prefix, conversation
                                            ? NoticePage(server, notice, "User name missing")
                                            : notice),
                 Index);
    return;
  }
  if (LeadingNumber(age) == 0) age = "??";
  // A line typed on a page whose session ended rides along to the new entry.
  std::string typed;
  if (conversation) {
    constexpr std::array<std::string_view, 1> message{"Message"};
    if (auto carried = ReadFormFields(request, message)) typed = std::move((*carried)[0]);
    BoundVisitorText(typed, MessageBound);
  }
  const std::string page =
      conversation ? ConversationSelectionPage(server, LoginLinkBase(server.settings), userName,
                                               sex + "/" + age, typed)
                   : SelectionPage(server, userName, sex + "/" + age);
  SendResponse(server, FramedResponse(prefix, page), Index);
}

std::string UserNamePage(Server& server) {
  std::string page = "<HR><FONT SIZE=+2>You MUST have User Name....<BR>Please use the <A HREF=";
  page.append(Quote).append(LinkBase(server.settings, "http://", server.sockets.LocalAddress(),
                                     TrimSpaces(server.settings.PortNumber)));
  page.append("/Gabbleton/");
  page.append(Quote).append(">Forum Selection form to login again.</A></FONT>").append(CrLf);
  return page;
}

}  // namespace gabbleton
