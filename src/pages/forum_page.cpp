#include "pages/forum_page.h"

#include <string>

#include "common/text_forms.h"
#include "common/trim.h"
#include "pages/escape.h"
#include "pages/link_base.h"
#include "server/answers.h"

namespace gabbleton {

namespace {

// Stands in for the page in a first pass that only counts its characters,
// so the answer's buffer is sized once and the page written straight into it.
struct LengthCount {
  std::size_t length = 0;
  LengthCount& append(std::string_view text) {
    length += text.size();
    return *this;
  }
};

// One hidden field of the forum form, on a line of its own. `valueAttribute`
// is " VALUE=" (the name field carries a display width before it).
template <class Page>
void AppendHiddenLine(Page& page, std::string_view name, std::string_view value,
                      std::string_view valueAttribute = " VALUE=") {
  page.append("<INPUT TYPE=").append(Quote).append("HIDDEN").append(Quote);
  page.append(" NAME=").append(Quote).append(name).append(Quote);
  page.append(valueAttribute).append(Quote).append(value).append(Quote).append(">");
  page.append(CrLf);
}

// A submit button of the forum form ("Chat" or "Listen"); neither has a name.
template <class Page>
void AppendSubmitButton(Page& page, std::string_view label) {
  page.append("<INPUT TYPE=").append(Quote).append("SUBMIT").append(Quote);
  page.append(" SIZE=").append(Quote).append("20").append(Quote);
  page.append(" VALUE=").append(Quote).append(label).append(Quote).append(">");
}

// The ids must name cells of the stores: the templates by forum id and the
// participant slots by user id.
void CheckIds(const ServerState& state, std::int16_t Forum, std::int16_t UserId) {
  if (Forum < 0 || Forum >= StoreForums ||
      static_cast<std::size_t>(Forum) >= state.ForumParticipants.size()) {
    throw Failure("forum id outside the stores");
  }
  if (!HasSlot(state.ForumParticipants[static_cast<std::size_t>(Forum)], UserId)) {
    throw Failure("user id outside the participant slots");
  }
}

// The page is written twice by `writePage`: once to count, once into the
// framed answer. `appendRows` puts the rows text into either.
template <class AppendRows>
std::string ForumPageAnswer(Server& server, std::int16_t Forum, std::int32_t LastRead,
                            std::string_view UserName, std::int16_t UserId,
                            std::size_t rowsLength, AppendRows appendRows) {
  const ServerState& state = server.state;
  CheckIds(state, Forum, UserId);
  // Visitor text goes into the page escaped; the templates and the server
  // name are the operator's and stand as typed.
  const std::string name = EscapeHtml(UserName);
  const std::string sexAge = EscapeHtml(state.ForumParticipants[Forum].Slots[UserId].SexAge);
  const std::string link = LinkBase(server.settings, "HTTP://", server.settings.LocalServerName,
                                    TrimSpaces(server.settings.PortNumber));
  const std::string forumId = PlainText(Forum);
  const std::string userId = PatternText(UserId, "#####");
  const std::string time = NowText(server.clock.Now());  // the same in both passes
  const std::string lastRead = PlainText(LastRead);

  const auto writePage = [&](auto& page, auto&& rows) {
    page.append(state.ForumHeader[Forum]);
    page.append("<FORM METHOD=").append(Quote).append("POST").append(Quote);
    page.append(" ACTION=").append(Quote);
    page.append(link);
    page.append("/Forum.X");
    page.append(Quote).append(">").append(CrLf);
    AppendHiddenLine(page, "Forum_ID", forumId);
    AppendHiddenLine(page, "User_ID", userId);
    AppendHiddenLine(page, "Private", "");
    AppendHiddenLine(page, "Time", time);
    AppendHiddenLine(page, "LastRead", lastRead);
    AppendHiddenLine(page, "UserName", name, " SIZE=20 VALUE=");
    AppendHiddenLine(page, "IconURL", "");
    AppendHiddenLine(page, "SexAge", sexAge);
    page.append("<HR>");
    page.append("<CENTER><I>Press the Chat/Listen Button to refresh messages or post a new message</I>");
    page.append("</CENTER><TABLE Border=1 CELLPADING=0><TR><TD WIDTH=175><FONT SIZE=+2>");
    page.append(name);
    page.append("</FONT></TD><TD>Message:<INPUT NAME=").append(Quote).append("Message").append(Quote);
    page.append(" SIZE=").append(Quote).append("30").append(Quote);
    page.append(" VALUE=").append(Quote).append(Quote).append(">");
    AppendSubmitButton(page, "Chat");
    AppendSubmitButton(page, "Listen");
    page.append("</TD></TR>");
    page.append("<TR><TD COLSPAN=2 HEIGHT=15></TD></TR>");
    rows(page);
    page.append("<P><HR><P></FORM>").append(CrLf);
    page.append(state.ForumFooter[Forum]);
  };

  LengthCount count;
  writePage(count, [rowsLength](LengthCount& page) { page.length += rowsLength; });
  std::string answer = FramedResponseStart(state.HttpHeaderPrefix, count.length);
  writePage(answer, appendRows);
  return answer;
}

}  // namespace

std::string BuildForumPage(Server& server, std::int16_t Forum, std::int32_t LastRead,
                           std::string_view UserName, std::int16_t UserId,
                           const MessageListing& Rows) {
  return ForumPageAnswer(server, Forum, LastRead, UserName, UserId, Rows.Length,
                         [&Rows](std::string& page) { AppendMessageRows(page, Rows); });
}

std::string BuildForumPage(Server& server, std::int16_t Forum, std::int32_t LastRead,
                           std::string_view UserName, std::int16_t UserId, std::string_view Rows) {
  return ForumPageAnswer(server, Forum, LastRead, UserName, UserId, Rows.size(),
                         [Rows](std::string& page) { page.append(Rows); });
}

namespace {

// "<HR><FONT SIZE=+2>", what happened, "<BR>Please use the " and the link to
// the login form: the form every notice of the forum exchange has.
std::string Notice(Server& server, std::string_view what) {
  std::string page = "<HR><FONT SIZE=+2>";
  page.append(what).append("<BR>Please use the <A HREF=").append(Quote);
  page.append(LinkBase(server.settings, "http://", server.sockets.LocalAddress(),
                       TrimSpaces(server.settings.PortNumber)));
  page.append("/Gabbleton/");
  page.append(Quote).append(">Forum Selection form to login again.</A></FONT>").append(CrLf);
  return page;
}

}  // namespace

std::string TimedOutPage(Server& server) {
  return Notice(server, "You have timed out...(Idle for more than " +
                            PatternText(server.settings.IdleLimit, "###") + " seconds.)");
}

std::string NameInUsePage(Server& server, std::string_view name) {
  return Notice(server, "The name " + EscapeHtml(name) + " is in use in this forum.");
}

std::string AddressSharePage(Server& server) {
  return Notice(server, "Too many participants of this forum come from your address.");
}

std::string ForumFullPage(Server& server) {
  return Notice(server, "This forum is full.");
}

std::string NoticeRow(std::string_view text) {
  std::string row = "<TR><TD></TD><TD><I>";
  row.append(text).append("</I></TD></TR>");
  return row;
}

}  // namespace gabbleton
